/*
 * Scans the arguments for a request that only prints something, and supplies the help text. Words
 * it does not know are passed over without an error.
 */
#include "app/command_line.hpp"

namespace app {

InfoRequest info_request(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--start") {
            // Skipping the name means "--start --help" yields None. With --start as the last word,
            // the index simply runs past the end and the loop stops.
            ++i;  // its machine name
        } else if (args[i] == "--help" || args[i] == "-h") {
            // Returning at once lets the earlier option win: "--version --help" gives Version.
            return InfoRequest::Help;
        } else if (args[i] == "--version") {
            return InfoRequest::Version;
        }
    }
    return InfoRequest::None;
}

std::string help_text() {
    return "Usage: vandry [--start NAME]\n"
           "       vandry --help | --version\n"
           "\n"
           "Creates, runs and watches local QEMU virtual machines.\n"
           "\n"
           "Options:\n"
           "  --start NAME  start the machine NAME (as the machine list names it) as the window\n"
           "                opens; a copy already running starts it and comes forward instead,\n"
           "                and this one ends with status 1 when it did not\n"
           "  -h, --help    print this help and exit\n"
           "  --version     print the version and exit\n"
           "\n"
           "Machines live in ~/Vandry (%USERPROFILE%\\Vandry on Windows), one profile each in its\n"
           "profiles folder.\n";
}

}  // namespace app
