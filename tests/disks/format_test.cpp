// The disk tool's pure parts: date and size formatting, and reading its JSON output.
#include <gtest/gtest.h>

#include <limits>

#include "machines/disk_tool.hpp"

namespace {

using machines::Snapshot;

// A stamp of zero or less prints as "-". Anything later is cut down to the whole minute, not
// rounded, so 59 still reads 00:00.
TEST(FormatEpochUtc, Table) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Worked row: 1750000000 is 20254 days of 86400 seconds plus 54400, and 54400 is 15 h, 6 min
    // and 40 s, so the text ends in 15:06.
    const Case cases[] = {
        {std::numeric_limits<std::int64_t>::min(), "-"},
        {-5, "-"},
        {0, "-"},
        {1, "1970-01-01 00:00 UTC"},
        {59, "1970-01-01 00:00 UTC"},
        {86399, "1970-01-01 23:59 UTC"},
        {86400, "1970-01-02 00:00 UTC"},
        {951782400, "2000-02-29 00:00 UTC"},   // leap day of a 400-year leap year
        {951868800, "2000-03-01 00:00 UTC"},
        {4107542400, "2100-03-01 00:00 UTC"},  // 2100 is not a leap year: Feb 28 is followed by Mar 1
        {4107456000, "2100-02-28 00:00 UTC"},
        {1750000000, "2025-06-15 15:06 UTC"},
        {1704067199, "2023-12-31 23:59 UTC"},
        {1704067200, "2024-01-01 00:00 UTC"},
        {253402300799, "9999-12-31 23:59 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::format_epoch_utc(c.seconds), c.text) << c.seconds;
}

TEST(FormatBytesShort, Table) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is still below 1 MB, and its 1023.999 KB then
    // rounds to "1024.0 KB". The largest value is just under 2^64, and 2^64 / 2^30 is 17179869184.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {2ull << 30, "2.0 GB"},
        {1024ull << 30, "1024.0 GB"},  // no unit above GB
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::format_bytes_short(c.bytes), c.text) << c.bytes;
}

TEST(ParseDiskInfo, ReadsBothSizes) {
    // The sizes differ (40 GiB virtual, 196 KiB actual), so swapped fields would show. The extra
    // "format" key must not disturb the reading.
    auto info = machines::parse_disk_info(R"({"virtual-size": 42949672960, "actual-size": 200704, "format": "qcow2"})");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(*info, (machines::DiskInfo{42949672960, 200704}));
}

TEST(ParseDiskInfo, MissingOrMalformedSizes) {
    struct Case {
        const char* json;
        const char* error;
    };
    // virtual-size is looked at first, so an object lacking both sizes reports that one. A
    // fraction, a negative number or a string counts as not reported, and so does an array at the
    // top.
    const Case cases[] = {
        {R"({"virtual-size": 1})", "qemu-img info did not report actual-size"},
        {R"({})", "qemu-img info did not report virtual-size"},
        {R"({"actual-size": 1})", "qemu-img info did not report virtual-size"},
        {R"({"virtual-size": 1.5, "actual-size": 1})", "qemu-img info did not report virtual-size"},
        {R"({"virtual-size": -1, "actual-size": 1})", "qemu-img info did not report virtual-size"},
        {R"({"virtual-size": "1", "actual-size": 1})", "qemu-img info did not report virtual-size"},
        {R"({"virtual-size": 1, "actual-size": -3})", "qemu-img info did not report actual-size"},
        {R"([1, 2])", "qemu-img info did not report virtual-size"},
    };
    for (const auto& c : cases) {
        auto info = machines::parse_disk_info(c.json);
        ASSERT_FALSE(info.ok()) << c.json;
        EXPECT_EQ(info.error(), c.error) << c.json;
    }
}

TEST(ParseDiskInfo, NotJsonCarriesTheReadersMessage) {
    auto info = machines::parse_disk_info("qemu-img: oops");
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().starts_with("could not parse qemu-img info output: ")) << info.error();
    // The reader's own wording is left open; the text must just be longer than the prefix.
    EXPECT_GT(info.error().size(), std::string("could not parse qemu-img info output: ").size());
    // Empty text is a parse failure, not an empty list of snapshots.
    EXPECT_TRUE(machines::parse_snapshot_list("").error().starts_with("could not parse qemu-img info output: "));
}

TEST(ParseSnapshotList, EntriesInOrderWithDefaults) {
    // A bad field falls back alone and its entry stays: 18446744073709551615 does not fit a signed
    // 64-bit count, and 951782400.0 is no integer, so both dates become "-". An entry that is no
    // object still yields a row.
    auto list = machines::parse_snapshot_list(R"({"snapshots": [
        {"id": "1", "name": "before-update", "date-sec": 86400, "vm-state-size": 2147483648},
        {"id": "2", "date-sec": 0},
        {"name": "", "vm-state-size": -4},
        {"name": 7, "id": 7, "date-sec": 18446744073709551615, "vm-state-size": 1.5},
        {"name": "late", "date-sec": 951782400.0},
        "not an object"
    ]})");
    ASSERT_TRUE(list.ok()) << list.error();
    // An empty name is kept as it is, while a missing or non-string one becomes "(unnamed)". Rows
    // without a fourth value expect the default id.
    std::vector<Snapshot> want = {
        {"before-update", "1970-01-02 00:00 UTC", 2147483648, "1"},
        {"(unnamed)", "-", 0, "2"},
        {"", "-", 0},
        {"(unnamed)", "-", 0},
        {"late", "-", 0},
        {"(unnamed)", "-", 0},
    };
    EXPECT_EQ(*list, want);
}

TEST(ParseSnapshotList, NoListIsEmpty) {
    // Valid JSON without a usable snapshot array is a success with nothing in it.
    for (const char* json : {R"({"virtual-size": 1})", R"({"snapshots": {}})", R"({"snapshots": null})", "[]"}) {
        auto list = machines::parse_snapshot_list(json);
        ASSERT_TRUE(list.ok()) << json;
        EXPECT_TRUE(list->empty()) << json;
    }
}

}  // namespace
