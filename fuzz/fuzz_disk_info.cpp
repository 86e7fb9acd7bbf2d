// qemu-img "info --output=json" text: capacities and the checkpoint list come out of any bytes as
// values or messages, never as a crash.
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "machines/disk_tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    auto info = machines::parse_disk_info(text);
    if (!info) FUZZ_CHECK(!info.error().empty());
    auto list = machines::parse_snapshot_list(text);
    if (!list) {
        FUZZ_CHECK(!list.error().empty());
        return 0;
    }
    for (const auto& s : *list) {
        FUZZ_CHECK(common::is_valid_utf8(s.name));
        FUZZ_CHECK(s.created == "-" ||
                   (s.created.size() >= 20 && s.created.compare(s.created.size() - 4, 4, " UTC") == 0));
    }
    return 0;
}
