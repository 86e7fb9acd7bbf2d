// Whole-file replacement, change signatures, sharing-based locks, new files and copies.
#include <gtest/gtest.h>

#include "platform/copy.hpp"
#include "platform/dir_watch.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/win32/win.hpp"
#include "support.hpp"

namespace {

// Sorted because directory_iterator gives no fixed order, and the tests compare the result with
// literal lists. Any temporary file left behind shows up as an extra name.
std::vector<std::wstring> names_in(const std::filesystem::path& dir) {
    std::vector<std::wstring> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Win32Files, ReplaceLeavesOnlyTheNewContentAndMovesTheSignature) {
    win_test::TempDir dir;
    auto file = dir / L"m.json";
    ASSERT_TRUE(platform::replace_file_atomically(file, "first"));
    auto one = platform::file_signature(file);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size, 5u);
    ASSERT_TRUE(platform::replace_file_atomically(file, "second, longer"));
    EXPECT_EQ(platform::read_file(file), "second, longer");
    auto two = platform::file_signature(file);
    ASSERT_TRUE(two);
    // The contents are 5 and 14 bytes long, so the sizes differ even if both writes fall within
    // one tick of the file time.
    EXPECT_NE(*one, *two);
    // Reading the file in between must not count as a change.
    EXPECT_EQ(platform::file_signature(file), two);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"m.json"});
    EXPECT_FALSE(platform::file_signature(dir / L"missing"));
    EXPECT_FALSE(platform::read_file(dir / L"missing"));
    // Replacing a file does not create its missing parent folder; it fails.
    EXPECT_FALSE(platform::replace_file_atomically(dir / L"no-such-dir\\f", "x"));
}

TEST(Win32Files, ExclusiveOpenSeesReadersAndWriters) {
    win_test::TempDir dir;
    auto disk = dir / L"disk.qcow2";
    ASSERT_TRUE(platform::create_new_file(disk));
    // Also shows that creating the file left no handle open on it.
    EXPECT_TRUE(platform::can_open_exclusively(disk));
    {
        auto hold = platform::ReadHold::acquire(disk);
        ASSERT_TRUE(hold) << hold.error();
        EXPECT_FALSE(platform::can_open_exclusively(disk));
        // Another reader is fine; a writer is refused while the hold lives.
        platform::win::Handle reader(::CreateFileW(disk.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(reader);
        // The writer itself shares both reading and writing, so a refusal comes from the share
        // modes of the handles already open, not from its own.
        platform::win::Handle writer(::CreateFileW(disk.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so this check relies on
        // Handle testing false for that value.
        EXPECT_FALSE(writer);
    }
    // The hold and the reader both ended with the block above, and the file is free again at once.
    EXPECT_TRUE(platform::can_open_exclusively(disk));
    // False means "cannot be opened", not just "in use": a missing file gives it too, and is not
    // created by asking.
    EXPECT_FALSE(platform::can_open_exclusively(dir / L"missing"));
    EXPECT_FALSE(platform::ReadHold::acquire(dir / L"missing"));
}

TEST(Win32Files, NewFileNeverReplacesAnExistingName) {
    win_test::TempDir dir;
    auto file = dir / L"disk.qcow2";
    ASSERT_TRUE(platform::create_new_file(file));
    auto again = platform::create_new_file(file);
    ASSERT_FALSE(again);
    // 80 is ERROR_FILE_EXISTS. The number is matched because the system's message text depends on
    // its language.
    EXPECT_NE(again.error().find("(os error 80)"), std::string::npos) << again.error();
}

TEST(Win32Files, CopyIsCompleteAndLeavesNoTemporaryFile) {
    win_test::TempDir dir;
    auto from = dir / L"disk.qcow2";
    auto to = dir / L"backup.qcow2";
    // 3 MiB of a byte that is not zero, so no part of it can pass for a hole.
    std::string content(3 << 20, 'q');
    ASSERT_TRUE(platform::replace_file_atomically(from, content));
    ASSERT_TRUE(platform::replace_file_atomically(to, "old backup"));
    std::vector<std::wstring> during;
    // Each call of the observer overwrites the list, so it ends up holding the folder as last seen
    // during the copy.
    platform::testing::set_copy_observer([&] { during = names_in(dir.path()); });
    auto copied = platform::copy_file_sparse(from, to);
    // Cleared before the first ASSERT that could leave the test, since the observer refers to
    // local variables that would then be gone.
    platform::testing::set_copy_observer(nullptr);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(platform::read_file(to), content);
    EXPECT_EQ(during.size(), 3u);  // the temporary file existed while copying
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::wstring>{L"backup.qcow2", L"disk.qcow2"}));
    // A copy that fails for want of a source must leave the earlier backup whole and add no file.
    EXPECT_FALSE(platform::copy_file_sparse(dir / L"missing", to));
    EXPECT_EQ(platform::read_file(to), content);
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

// The copy replaces its own claim and nothing else: a file put at the name while it runs stays,
// and the copy leaves neither its temporary file nor the claim behind.
TEST(Win32Files, CopyOntoAClaimReplacesOnlyTheClaim) {
    win_test::TempDir dir;
    auto from = dir / L"disk.qcow2";
    auto claim = dir / L"backup.qcow2";
    std::string content(2 << 20, 'c');
    ASSERT_TRUE(platform::replace_file_atomically(from, content));
    ASSERT_TRUE(platform::create_new_file(claim));
    auto copied = platform::copy_file_onto_claim(from, claim);
    ASSERT_TRUE(copied) << copied.error();
    // Compared inside EXPECT_TRUE, so a failure does not print 2 MiB of text.
    EXPECT_TRUE(platform::read_file(claim) == content);

    // The first copy used up its claim and the name now holds a finished copy, so a fresh empty
    // claim is needed for the second part.
    ASSERT_TRUE(::DeleteFileW(claim.c_str()));
    ASSERT_TRUE(platform::create_new_file(claim));
    // Plays another program that takes the name in the middle of the copy. Moving a separate file
    // over the claim puts a different file at that name, rather than new content in the claimed
    // one.
    platform::testing::set_copy_observer([&] {
        ASSERT_TRUE(platform::replace_file_atomically(dir / L"other", "somebody's file"));
        ASSERT_TRUE(::MoveFileExW((dir / L"other").c_str(), claim.c_str(), MOVEFILE_REPLACE_EXISTING));
    });
    auto refused = platform::copy_file_onto_claim(from, claim);
    platform::testing::set_copy_observer(nullptr);
    ASSERT_FALSE(refused);
    // The same error as for creating a file whose name is taken.
    EXPECT_NE(refused.error().find("(os error 80)"), std::string::npos) << refused.error();
    EXPECT_EQ(platform::read_file(claim), "somebody's file");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::wstring>{L"backup.qcow2", L"disk.qcow2"}));

    // The claim must already exist: without one the copy is refused and nothing is created at the
    // name.
    EXPECT_FALSE(platform::copy_file_onto_claim(from, dir / L"never-claimed.qcow2"));
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

}  // namespace

namespace {

TEST(Win32DirWatch, ReportsChangesOnlyWhenTheyHappen) {
    win_test::TempDir dir;
    platform::DirWatch watch(dir.path());
    ASSERT_TRUE(watch.valid());
    EXPECT_FALSE(watch.changed());
    ASSERT_TRUE(platform::replace_file_atomically(dir / L"a.json", "{}"));
    bool seen = false;
    // Notifications arrive some time after the change, so this polls for up to 100 × 20 ms, about
    // 2 seconds, and stops at the first one.
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = watch.changed();
        if (!seen) ::Sleep(20);
    }
    EXPECT_TRUE(seen);
    ::Sleep(100);
    while (watch.changed()) ::Sleep(50);  // the rename's own trailing notifications
    // A reported change does not stick: once the notifications are used up, the watch is quiet
    // until the next one.
    EXPECT_FALSE(watch.changed());

    platform::DirWatch missing(dir / L"no-such-folder");
    EXPECT_FALSE(missing.valid());
    // A watch that could not be set up reports a change instead of claiming that nothing happened.
    EXPECT_TRUE(missing.changed());
}

}  // namespace
