/*
 * Asks the installed QEMU for its CPU model names and turns the help text into a list. The parser
 * takes the first useful word of each line between the model header and the CPUID section. A
 * failed run or an empty parse gives a fixed two-name list instead.
 */
#include "machines/cpu_models.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"
#include "tools/tools.hpp"

namespace machines {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Skips leading blanks, cuts off one word and advances the caller's view past it, so repeated
// calls walk along the line; a used-up line gives an empty word.
std::string_view next_word(std::string_view& s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

}  // namespace

std::vector<std::string> parse_cpu_models(std::string_view help_text) {
    std::vector<std::string> models;
    bool in_list = false;
    for (std::string_view line : common::split_lines(help_text)) {
        if (!in_list) {
            in_list = line.starts_with("Available CPUs");
            continue;
        }
        if (line.starts_with("Recognized CPUID")) break;
        if (line.starts_with("Available CPUs")) continue;
        // Newer QEMU prints the model name first; QEMU 7 puts the architecture before it
        // ("x86 Broadwell  (alias ...)"), and every x86 model line then starts with "x86".
        std::string_view rest = line;
        std::string_view word = next_word(rest);
        if (word == "x86") {
            // "x86 Broadwell" yields "Broadwell", while a line with nothing after "x86" keeps
            // "x86" as its word.
            std::string_view after = rest;
            if (auto model = next_word(after); !model.empty()) word = model;
        }
        if (!word.empty()) models.emplace_back(word);
    }
    return models;
}

std::vector<std::string> list_cpu_models() {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::QemuSystem);
    cmd.args = {"-cpu", "help"};
    auto out = platform::run_capture(std::move(cmd));
    if (!out) return {"qemu64", "host"};
    auto models = parse_cpu_models(common::utf8_lossy(out->out));
    if (models.empty()) return {"qemu64", "host"};
    return models;
}

}  // namespace machines
