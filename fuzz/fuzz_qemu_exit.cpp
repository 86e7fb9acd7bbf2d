// Explaining a QEMU exit from its standard-error log. The first byte picks how QEMU ended, the
// next four its exit code, the rest is the log.
#include <cstring>
#include <string>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "machines/health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    auto outcome = static_cast<machines::QemuExit>(data[0] % 3);
    std::int32_t code;
    std::memcpy(&code, data + 1, sizeof code);
    auto log = fuzz_text(data + 5, size - 5);
    auto message = machines::explain_qemu_exit(log, outcome, code);
    // A cause line saying QEMU ended on a signal is the base of an exit, whatever the code.
    const bool signalled =
        outcome == machines::QemuExit::Exited && !machines::guest_powered_off(log, machines::QemuExit::Exited, 0);
    const char* base = outcome == machines::QemuExit::AdoptedGone ? "stopped by something outside this app"
                       : outcome == machines::QemuExit::NoHandle  ? "its process is gone"
                       : signalled                              ? "QEMU was stopped from outside by signal "
                       : code == 0                              ? "the guest shut itself down"
                                                                : "QEMU exited with code ";
    FUZZ_CHECK(message.rfind(base, 0) == 0);
    // Whole lines of a readable log are quoted whole: a message never splits a character.
    if (common::is_valid_utf8(log)) FUZZ_CHECK(common::is_valid_utf8(message));
    return 0;
}
