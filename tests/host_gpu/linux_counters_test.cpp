/*
 * Tests how a Linux machine's GPU is found and how its figures are read, without needing a GPU.
 * Fake device trees in temporary folders feed find_adapter, which picks one card, and read_amdgpu,
 * which reads that card's counter files. For NVIDIA cards the figures come as text instead, so
 * parse_nvidia_line gets sample lines and nvidia_smi_command is checked only for the command it
 * builds. Error texts are compared in full, since they are what the reader state later shows.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_sysfs.hpp"
#include "host_gpu/linux_counters.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"

namespace {

using host_gpu::Adapter;
using host_gpu::CounterReading;
using host_gpu::GpuSample;
using host_gpu::NvidiaLine;
using testing_support::amdgpu_files;
using testing_support::FakeCard;
using testing_support::TempDir;

// Shared start of the messages for a machine without usable counters; the tests append the
// specific reason.
const std::string NONE = "no GPU counters on this machine: ";
constexpr std::uint64_t MIB = 1024 * 1024;

// Each value ends in a line feed, as sysfs attributes do, so the lookup has to trim before it
// builds a name from the ids.
std::map<std::string, std::string> ids(const std::string& vendor, const std::string& device) {
    return {{"vendor", vendor + "\n"}, {"device", device + "\n"}};
}

// What find_adapter gave, in one comparable text: the adapter's parts, or its error.
std::string described(const std::filesystem::path& root) {
    auto found = host_gpu::find_adapter(root);
    if (!found) return "error: " + found.error();
    // Made relative to the root because the temporary folder differs on each run; the expected
    // texts can then be fixed strings.
    auto rel = found->device.lexically_relative(root).generic_string();
    return rel + " | " + found->driver + " | " + found->name + " | " + found->pci_address;
}

TEST(FindAdapter, PicksTheFirstCardWithCountersAndNamesIt) {
    struct Case {
        const char* what;
        std::vector<FakeCard> cards;
        std::string expected;  // with ROOT for the tree's folder
    };
    const std::vector<Case> cases = {
        {"no cards at all", {}, "error: " + NONE + "no display adapter in ROOT/class/drm"},
        {"amdgpu with a board name",
         {{0, "amdgpu", "0000:03:00.0", {{"product_name", "Radeon RX 7900 XTX\n"}, {"vendor", "0x1002\n"}}}},
         "class/drm/card0/device | amdgpu | Radeon RX 7900 XTX | 0000:03:00.0"},
        {"amdgpu without one: the PCI ids",
         {{0, "amdgpu", "0000:0a:00.0", ids("0x1002", "0x73BF")}},
         "class/drm/card0/device | amdgpu | AMD GPU 1002:73bf | 0000:0a:00.0"},
        {"an empty board name is none",
         {{0, "amdgpu", "0000:0a:00.0", {{"product_name", "\n"}, {"vendor", "0x1002\n"}, {"device", "0x1638\n"}}}},
         "class/drm/card0/device | amdgpu | AMD GPU 1002:1638 | 0000:0a:00.0"},
        {"an integrated Intel first, then NVIDIA",
         {{0, "i915", "0000:00:02.0", ids("0x8086", "0x46a6")}, {1, "nvidia", "0000:01:00.0", ids("0x10de", "0x2520")}},
         "class/drm/card1/device | nvidia | NVIDIA GPU 10de:2520 | 0000:01:00.0"},
        {"cards in number order, not name order",
         {{10, "amdgpu", "0000:0b:00.0", ids("0x1002", "0x0001")}, {2, "amdgpu", "0000:0c:00.0", ids("0x1002", "0x0002")}},
         "class/drm/card2/device | amdgpu | AMD GPU 1002:0002 | 0000:0c:00.0"},
        {"Intel alone", {{0, "i915", "0000:00:02.0", ids("0x8086", "0x46a6")}},
         "class/drm/card0/device | i915 | Intel GPU 8086:46a6 | 0000:00:02.0"},
        {"an unknown vendor, a junk device id, no link",
         {{1, "virtio-pci", "", ids("0x1af4", "junk")}}, "class/drm/card1/device | virtio-pci | GPU 1af4:???? | "},
        {"no ids at all, no driver", {{0, "", "0000:00:01.0", {}}}, "class/drm/card0/device |  | GPU | 0000:00:01.0"},
    };
    for (const auto& c : cases) {
        // A new tree for each case, so no card of an earlier case can be found.
        TempDir dir;
        for (const auto& card : c.cards) testing_support::add_card(dir.path(), card);
        auto expected = c.expected;
        // Only the error case contains ROOT; the other texts are already relative and stay as they
        // are.
        if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, dir.path().string());
        EXPECT_EQ(described(dir.path()), expected) << c.what;
    }
}

TEST(FindAdapter, SkipsConnectorsAndEntriesWithoutADevice) {
    TempDir dir;
    testing_support::add_card(dir.path(), {1, "amdgpu", "0000:03:00.0", ids("0x1002", "0x73bf")});
    // Connectors begin with "card" too, and this one has a device folder, so neither the prefix
    // nor that folder is enough to make an entry a card. The empty card0 has the lower number and
    // would win over card1 if a missing device folder were accepted.
    std::filesystem::create_directories(dir / "class/drm/card0-DP-1/device");  // a connector
    std::filesystem::create_directories(dir / "class/drm/card0");               // no device folder
    std::filesystem::create_directories(dir / "class/drm/renderD128/device");
    testing_support::write_text(dir / "class/drm/version", "drm 1.1.0\n");
    EXPECT_EQ(described(dir.path()), "class/drm/card1/device | amdgpu | AMD GPU 1002:73bf | 0000:03:00.0");
}

TEST(FindAdapter, NamesTheDriverWhenItHasNoCounters) {
    // The message depends only on the adapter's driver and name, so the made-up path and the empty
    // address are never looked up. An empty driver selects the "no driver bound" wording, which
    // leaves out the remark about root.
    Adapter intel{"/x", "i915", "Intel GPU 8086:46a6", ""};
    EXPECT_EQ(host_gpu::no_counters_message(intel),
              NONE + "the i915 driver of Intel GPU 8086:46a6 gives no utilization or video memory figures without root");
    Adapter unbound{"/x", "", "GPU 1af4:1050", ""};
    EXPECT_EQ(host_gpu::no_counters_message(unbound), NONE + "GPU 1af4:1050 has no driver bound");
}

// This machine's own device tree: with no display adapter the reason says so.
TEST(FindAdapter, ThisMachine) {
    auto found = host_gpu::find_adapter("/sys");
    bool cards = false;
    std::error_code ec;
    // The error code overloads keep a missing /sys/class/drm from throwing: the loop then does not
    // run and cards stays false, which is the very case tested below. Connector names match the
    // prefix as well, which does no harm because they also mean that a card is there.
    for (std::filesystem::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec))
        cards |= it->path().filename().string().rfind("card", 0) == 0;
    if (cards) GTEST_SKIP() << "this machine has display adapters";
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), NONE + "no display adapter in /sys/class/drm");
}

// A reading is all or nothing: one missing, malformed or implausible file makes the whole call
// fail with a message naming that counter. The limits are 100 % for the busy figure, the total for
// the memory in use, and 1125899906842624 bytes for the total. Equal is allowed, as in the case
// with 8 of 8 bytes, while 17163091969 of 17163091968 is one byte too many.
TEST(ReadAmdgpu, ReadsTheThreeCountersAndRejectsBadValues) {
    struct Case {
        std::map<std::string, std::string> files;
        std::optional<CounterReading> expected;
        std::string error;  // with DEV for the device folder
    };
    const std::string busy = "gpu_busy_percent", used = "mem_info_vram_used", total = "mem_info_vram_total";
    // Takes the files by value, so each case changes its own copy and good stays intact for the
    // next. No text removes the file altogether, which is a different failure from an empty one:
    // the first cannot be read, the second holds "" and is no number.
    auto with = [](std::map<std::string, std::string> files, const std::string& name, std::optional<std::string> text) {
        if (text) files[name] = *text;
        else files.erase(name);
        return files;
    };
    // The arguments are busy, used and total, whereas the expected GpuSample lists the used bytes
    // before the busy percentage.
    const auto good = amdgpu_files("37", "1073741824", "17163091968");
    const std::vector<Case> cases = {
        {good, CounterReading{GpuSample{1073741824, 37.0f}, 17163091968u}, ""},
        {amdgpu_files("0", "0", "0"), CounterReading{GpuSample{0, 0.0f}, 0}, ""},
        {amdgpu_files("100", "8", "8"), CounterReading{GpuSample{8, 100.0f}, 8}, ""},
        {with(good, busy, " 5 \n"), CounterReading{GpuSample{1073741824, 5.0f}, 17163091968u}, ""},
        {with(good, busy, std::nullopt), std::nullopt,
         "could not read the amdgpu counter DEV/gpu_busy_percent: No such file or directory (os error 2)"},
        {with(good, total, std::nullopt), std::nullopt,
         "could not read the amdgpu counter DEV/mem_info_vram_total: No such file or directory (os error 2)"},
        {with(good, busy, "abc\n"), std::nullopt,
         "the amdgpu counter gpu_busy_percent holds \"abc\", which is no whole number"},
        {with(good, busy, "-5\n"), std::nullopt, "the amdgpu counter gpu_busy_percent holds \"-5\", which is no whole number"},
        {with(good, busy, "150\n"), std::nullopt, "the amdgpu counter gpu_busy_percent reads 150, above 100 %"},
        {with(good, busy, ""), std::nullopt, "the amdgpu counter gpu_busy_percent holds \"\", which is no whole number"},
        {with(good, busy, "4.5\n"), std::nullopt, "the amdgpu counter gpu_busy_percent holds \"4.5\", which is no whole number"},
        {with(good, used, "99999999999999999999999\n"), std::nullopt,
         "the amdgpu counter mem_info_vram_used holds \"99999999999999999999999\", which is no whole number"},
        {with(good, used, "17163091969\n"), std::nullopt,
         "the amdgpu counter mem_info_vram_used reads 17163091969, above 17163091968 bytes, the total"},
        {with(good, total, "18446744073709551615\n"), std::nullopt,
         "the amdgpu counter mem_info_vram_total reads 18446744073709551615, above 1125899906842624 bytes"},
        {with(good, total, std::string(300, '7')), std::nullopt,
         "the amdgpu counter mem_info_vram_total holds more than 256 bytes, which is no counter"},
        {with(good, busy, "\xff\xfe\n"), std::nullopt,
         "the amdgpu counter gpu_busy_percent holds \"\xef\xbf\xbd\xef\xbf\xbd\", which is no whole number"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto device = testing_support::add_card(dir.path(), {0, "amdgpu", "0000:03:00.0", c.files});
        auto got = host_gpu::read_amdgpu(device);
        // The busy file's text labels a failed check; it is missing in one case, hence the lookup
        // by count before at(), which would throw.
        std::string context = c.files.count(busy) ? c.files.at(busy) : "(no busy file)";
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *c.expected) << context;
        } else {
            ASSERT_FALSE(got.ok()) << context;
            auto expected = c.error;
            // Only the messages about unreadable files carry the full path and thus DEV; those
            // about bad contents name just the counter.
            if (auto at = expected.find("DEV"); at != std::string::npos) expected.replace(at, 3, device.string());
            EXPECT_EQ(got.error(), expected);
        }
    }
}

// A suspended card may refuse its busy figure (here: a folder where the file should be, which
// fails to read as the refusal does); the other counters still read.
TEST(ReadAmdgpu, ASuspendedCardThatRefusesItsBusyFigureIsIdle) {
    // Both states get the same unreadable busy file, so the power status alone decides: suspended
    // turns the failure into 0 % and keeps the memory figures, active reports the error.
    for (const std::string status : {"suspended", "active"}) {
        TempDir dir;
        auto files = amdgpu_files("0", "4096", "8192");
        // The regular file has to be left out before the card is written, because the folder
        // created below takes the same name.
        files.erase("gpu_busy_percent");
        files["power/runtime_status"] = status + "\n";
        auto device = testing_support::add_card(dir.path(), {0, "amdgpu", "0000:03:00.0", files});
        std::filesystem::create_directories(device / "gpu_busy_percent");
        auto got = host_gpu::read_amdgpu(device);
        if (status == "suspended") {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, (CounterReading{GpuSample{4096, 0.0f}, 8192}));
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), "could not read the amdgpu counter " + (device / "gpu_busy_percent").string() +
                                       ": Is a directory (os error 21)");
        }
    }
}

// The line is split at its first three commas only, so a name may hold commas itself, as in
// "NVIDIA RTX A5000, Rev 2". Memory that the driver does not report, [N/A] or [Not Supported],
// counts as 0, but the utilization must be a number from 0 to 100. A line without commas is taken
// as a message from the tool and quoted, cut to 120 characters plus an ellipsis. The refused
// total, 1073741825, is one above 2^30 MiB, which equals 1125899906842624 bytes.
TEST(ParseNvidiaLine, ReadsCountersAndRefusesAnythingElse) {
    struct Case {
        std::string line;
        std::optional<NvidiaLine> expected;  // none with an empty error: a blank line
        std::string error;
    };
    // nvidia-smi is asked for plain MiB numbers, while the readings hold bytes: 1024 MiB in use
    // becomes 1073741824 bytes and a total of 8192 MiB becomes 8589934592.
    auto line = [](float busy, std::uint64_t used_mib, std::uint64_t total_mib, std::string name) {
        return NvidiaLine{CounterReading{GpuSample{used_mib * MIB, busy}, total_mib * MIB}, std::move(name)};
    };
    const std::vector<Case> cases = {
        {"37, 1024, 8192, NVIDIA GeForce RTX 3070", line(37, 1024, 8192, "NVIDIA GeForce RTX 3070"), ""},
        {"  0,0,0,Tesla T4  \r", line(0, 0, 0, "Tesla T4"), ""},
        {"100, 24564, 24564, NVIDIA RTX A5000, Rev 2", line(100, 24564, 24564, "NVIDIA RTX A5000, Rev 2"), ""},
        {"12, [N/A], [Not Supported], NVIDIA GH200", line(12, 0, 0, "NVIDIA GH200"), ""},
        {"12, 1, 2, ", line(12, 1, 2, "NVIDIA GPU"), ""},
        {"", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", std::nullopt,
         "nvidia-smi: NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
        {"37, 1024", std::nullopt, "nvidia-smi printed 2 of the 4 fields asked for: \"37, 1024\""},
        {"37, 1024, 8192", std::nullopt, "nvidia-smi printed 3 of the 4 fields asked for: \"37, 1024, 8192\""},
        {"[N/A], 1024, 8192, X", std::nullopt,
         "nvidia-smi printed \"[N/A]\" for the GPU utilization, which is no percentage"},
        {"150, 1024, 8192, X", std::nullopt, "nvidia-smi printed \"150\" for the GPU utilization, which is no percentage"},
        {"-5, 1024, 8192, X", std::nullopt, "nvidia-smi printed \"-5\" for the GPU utilization, which is no percentage"},
        {"37 %, 1024, 8192, X", std::nullopt, "nvidia-smi printed \"37 %\" for the GPU utilization, which is no percentage"},
        {"37, abc, 8192, X", std::nullopt, "nvidia-smi printed \"abc\" for the memory in use, which is no amount of MiB"},
        {"37, 1, 99999999999999999999999, X", std::nullopt,
         "nvidia-smi printed \"99999999999999999999999\" for the total memory, which is no amount of MiB"},
        {"37, 1, 1073741825, X", std::nullopt,
         "nvidia-smi printed \"1073741825\" for the total memory, which is no amount of MiB"},
        {std::string(300, 'x'), std::nullopt, "nvidia-smi: " + std::string(120, 'x') + "…"},
    };
    for (const auto& c : cases) {
        auto got = host_gpu::parse_nvidia_line(c.line);
        // A blank line is a success that carries no reading, so the result and the optional inside
        // it are checked separately: ok() first, then the optional against the expected one, which
        // is empty too.
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.line;
        } else {
            ASSERT_FALSE(got.ok()) << c.line;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// The PCI address picks the card that find_adapter chose, so a machine with several NVIDIA cards
// reports on the right one. Without an address the command falls back to index 0. The order of the
// fields in the query is the order in which parse_nvidia_line expects them.
TEST(NvidiaSmiCommand, AsksForTheAdapterFoundOnceASecond) {
    tools::set_override(tools::Tool::NvidiaSmi, "/opt/fake/nvidia-smi");
    auto by_address = host_gpu::nvidia_smi_command({"/x", "nvidia", "n", "0000:01:00.0"});
    auto first = host_gpu::nvidia_smi_command({"/x", "nvidia", "n", ""});
    // Cleared once both commands are built, so the fake path does not stay set for later tests;
    // the commands keep the program they were given.
    tools::set_override(tools::Tool::NvidiaSmi, std::nullopt);
    const std::vector<std::string> query = {"--query-gpu=utilization.gpu,memory.used,memory.total,name",
                                            "--format=csv,noheader,nounits", "-l", "1"};
    auto expect = [&](std::string id) {
        std::vector<std::string> args = {"-i", std::move(id)};
        args.insert(args.end(), query.begin(), query.end());
        return args;
    };
    EXPECT_EQ(by_address.program, "/opt/fake/nvidia-smi");
    EXPECT_EQ(by_address.args, expect("0000:01:00.0"));
    EXPECT_EQ(first.args, expect("0"));
    // Both ways of ending matter: one covers the death of the whole program, the other a reader
    // that drops the child while the program lives on.
    EXPECT_TRUE(by_address.die_with_parent);
    EXPECT_TRUE(by_address.kill_on_drop);
    // The output is read line by line through the pipe; error output is discarded, so it can
    // neither mix with the readings nor fill a pipe that nobody empties.
    EXPECT_EQ(by_address.out.kind, platform::Stdio::Kind::Pipe);
    EXPECT_EQ(by_address.err.kind, platform::Stdio::Kind::Null);
    EXPECT_EQ(tools::fixed_path(tools::Tool::NvidiaSmi), "/usr/bin/nvidia-smi");
}

}  // namespace
