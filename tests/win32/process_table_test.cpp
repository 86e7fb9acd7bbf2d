// The process table read from the system: path, command line, start time, CPU and working set.
#include <gtest/gtest.h>

#include <cwctype>
#include <thread>

#include "platform/process_table.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using win_test::helper_command;

// Starts helper processes with known arguments and looks them up by process id in a ProcessTable.
// A refresh has to come before find, and a CPU figure needs two refreshes of the same table with
// time between them. now_unix gives whole seconds since the epoch, the unit in which start times
// are compared.
std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Folds a path to capitals so that two spellings of one file compare equal, since the system may
// report other letter case than the helper's path has.
std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

TEST(Win32ProcessTable, ReadsPathCommandLineStartAndMemory) {
    auto before = now_unix();
    auto child = platform::spawn(helper_command({"sleep", "30000", "marker", "with space"}));
    ASSERT_TRUE(child) << child.error();
    platform::ProcessTable table;
    table.refresh_all();
    const auto* p = table.find(child->id());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->exe);
    EXPECT_EQ(upper(p->exe->native()), upper(win_test::helper().native()));
    std::vector<std::string> expected = {win_test::helper().string(), "sleep", "30000", "marker", "with space"};
    EXPECT_EQ(p->args, expected);
    // The two readings are cut to whole seconds separately, so two seconds of slack are allowed on
    // either side: with before at 100, a start at 98 still passes.
    EXPECT_GE(p->start_time_unix, before - 2);
    EXPECT_LE(p->start_time_unix, now_unix() + 2);
    EXPECT_GT(p->rss_bytes, 0u);
    EXPECT_TRUE(table.refresh_one(child->id()));
}

TEST(Win32ProcessTable, CpuIsMeasuredBetweenRefreshes) {
    auto busy = platform::spawn(helper_command({"spin", "4000"}));
    auto idle = platform::spawn(helper_command({"sleep", "4000"}));
    ASSERT_TRUE(busy && idle);
    std::this_thread::sleep_for(500ms);  // past their start-up work
    platform::ProcessTable table;
    ASSERT_TRUE(table.refresh_one(busy->id()));
    ASSERT_TRUE(table.refresh_one(idle->id()));
    EXPECT_EQ(table.find(busy->id())->cpu_percent, 0.0f);  // nothing to compare with yet
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(table.refresh_one(busy->id()));
    ASSERT_TRUE(table.refresh_one(idle->id()));
    // A process that spins keeps about one core busy, close to 100. The floor of 20 leaves room
    // for a loaded machine, and the ceiling of 110 for inexact timing.
    EXPECT_GT(table.find(busy->id())->cpu_percent, 20.0f);
    EXPECT_LT(table.find(busy->id())->cpu_percent, 110.0f);
    EXPECT_LT(table.find(idle->id())->cpu_percent, 5.0f);
}

TEST(Win32ProcessTable, EndedProcessesDropOut) {
    auto child = platform::spawn(helper_command({"sleep", "30000"}));
    ASSERT_TRUE(child);
    auto pid = child->id();
    platform::ProcessTable table;
    table.refresh_all();
    ASSERT_NE(table.find(pid), nullptr);
    ASSERT_TRUE(child->terminate());
    // Windows may return from a termination request before the process is gone. Waiting here makes
    // sure it has ended before the table is asked again.
    ASSERT_TRUE(child->wait());
    // Refreshing an ended process reports false and also drops its row, so find gives null without
    // a full refresh.
    EXPECT_FALSE(table.refresh_one(pid));
    EXPECT_EQ(table.find(pid), nullptr);
    table.refresh_all();
    EXPECT_EQ(table.find(pid), nullptr);
}

TEST(Win32ProcessTable, ProcessesOfAnExecutableIgnoreLetterCase) {
    auto child = platform::spawn(helper_command({"sleep", "30000"}));
    ASSERT_TRUE(child);
    for (const auto& exe : {win_test::helper(), std::filesystem::path(upper(win_test::helper().native()))}) {
        auto found = platform::processes_of(exe);
        // Other copies of the helper may be running too, so the child is picked out by its process
        // id and not by its position in the list.
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& p) { return p.pid == child->id(); });
        ASSERT_NE(it, found.end()) << exe.string();
        // Entry 0 is the program itself, which puts the first real argument at index 1.
        EXPECT_EQ(it->args.at(1), "sleep");
    }
    EXPECT_TRUE(platform::processes_of(L"C:\\no\\such.exe").empty());
}

TEST(Win32ProcessTable, HostMemoryIsPlausible) {
    auto m = platform::host_memory();
    // The lower bound is 64 MiB, or 67108864 bytes: low enough for a small machine, high enough to
    // catch a size given in the wrong unit.
    EXPECT_GT(m.total_bytes, 64u << 20);
    EXPECT_GT(m.available_bytes, 0u);
    EXPECT_LE(m.available_bytes, m.total_bytes);
}

}  // namespace
