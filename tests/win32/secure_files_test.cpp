// Lock-downs through icacls (the real one by absolute path, and a stand-in for its failures), and
// private files that no other account can read from the moment they exist.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>

#include "platform/paths.hpp"
#include "platform/secure_files.hpp"
#include "platform/win32/win.hpp"
#include "support.hpp"

namespace {

using platform::LockDown;
using win_test::EnvVar;

TEST(Win32SecureFiles, RealIcaclsLocksDownFoldersAndFiles) {
    auto icacls = platform::system_root() / L"System32" / L"icacls.exe";
    ASSERT_TRUE(std::filesystem::exists(icacls)) << icacls.string();
    win_test::TempDir dir;
    auto file = dir / L"secret.txt";
    ASSERT_TRUE(platform::write_private_file(file, "x"));
    auto d = platform::lock_down_dir(dir.path());
    EXPECT_TRUE(d.ok()) << d.message;
    auto f = platform::lock_down_file(file);
    EXPECT_TRUE(f.ok()) << f.message;
}

// A system folder holding a stand-in icacls that records its arguments.
struct FakeIcacls {
    // Members are set up in the order they are declared, and the ones below use this folder's
    // path, so it has to stay first. They are torn down in reverse, so the variables go before the
    // folder they point to.
    win_test::TempDir root;
    std::filesystem::path record = root / L"icacls-args.bin";
    EnvVar system_root{L"SystemRoot", root.path().native()};
    EnvVar record_var{L"FAKE_ICACLS_RECORD", record.native()};
    FakeIcacls() {
        std::filesystem::create_directories(root / L"System32");
        // The copy has to bear the tool's name and lie in System32, because the lock-down runs it
        // by that path.
        std::filesystem::copy_file(win_test::helper(), root / L"System32" / L"icacls.exe");
    }
    std::vector<std::string> args() const { return win_test::split_records(win_test::read_bytes(record)); }
};

TEST(Win32SecureFiles, IcaclsGetsTheExactArguments) {
    FakeIcacls fake;
    EnvVar domain(L"USERDOMAIN", L"KELSTONE"), user(L"USERNAME", L"märta");
    win_test::TempDir target;
    auto file = target / L"vandry-x.vv";
    ASSERT_TRUE(platform::lock_down_dir(target.path()).ok());
    ASSERT_TRUE(platform::lock_down_file(file).ok());
    // The two runs add to one record: the first four entries belong to the folder, the last four
    // to the file. The folder's grant carries (OI)(CI) so that files and folders inside inherit
    // it; a file has nothing inside, so it gets plain F, full access. /inheritance:r drops the
    // entries inherited from above.
    std::vector<std::string> expected = {target.path().string(), "/inheritance:r", "/grant", "KELSTONE\\märta:(OI)(CI)F",
                                         file.string(),          "/inheritance:r", "/grant", "KELSTONE\\märta:F"};
    EXPECT_EQ(fake.args(), expected);
}

TEST(Win32SecureFiles, FailuresMapToCouldNotRunAndRefused) {
    struct Case {
        bool installed;
        const wchar_t* exit_code;
        const wchar_t* err;
        LockDown::Kind kind;
        std::string message;  // empty: only the form is checked
    } cases[] = {
        {true, L"0", L"", LockDown::Kind::Done, ""},
        {true, L"5", L"  C:\\x: Access is denied.\r\nSuccessfully processed 0 files\r\n", LockDown::Kind::Refused,
         "C:\\x: Access is denied.\r\nSuccessfully processed 0 files"},
        {true, L"1", L"", LockDown::Kind::Refused, ""},
        {false, L"0", L"", LockDown::Kind::CouldNotRun, ""},
    };
    for (const auto& c : cases) {
        FakeIcacls fake;
        if (!c.installed) std::filesystem::remove(fake.root / L"System32" / L"icacls.exe");
        EnvVar code(L"FAKE_ICACLS_EXIT", c.exit_code), err(L"FAKE_ICACLS_STDERR", c.err);
        // Folder and file lock-downs go through the same outcomes, so each row is checked on both.
        for (auto result : {platform::lock_down_dir(fake.root.path()), platform::lock_down_file(fake.record)}) {
            EXPECT_EQ(result.kind, c.kind) << result.message;
            if (!c.message.empty()) {
                // The message is the tool's error output with the white space at both ends
                // removed: the two leading spaces and the last line break go, the break between
                // the two lines stays.
                EXPECT_EQ(result.message, c.message);
            }
            if (c.kind == LockDown::Kind::CouldNotRun) {
                // Error 2 is the system's code for a file that was not found, here the removed
                // tool.
                EXPECT_NE(result.message.find("(os error 2)"), std::string::npos) << result.message;
            }
        }
    }
}

TEST(Win32SecureFiles, PrincipalCountsMissingOrNonUnicodeVariablesAsEmpty) {
    struct Case {
        // An empty optional removes the variable for that row, which is different from setting it
        // to an empty text.
        std::optional<std::wstring> domain, user;
        std::string principal;
    } cases[] = {{L"DOM", L"ann", "DOM\\ann"},
                 {std::nullopt, L"ann", "\\ann"},
                 {L"DOM", std::nullopt, "DOM\\"},
                 {win_test::NOT_UNICODE, L"ann", "\\ann"},
                 {L"DOM", win_test::NOT_UNICODE, "DOM\\"}};
    for (const auto& c : cases) {
        EnvVar domain(L"USERDOMAIN", c.domain), user(L"USERNAME", c.user);
        // The backslash stays even when one side is empty: a missing domain gives \ann, a missing
        // user gives DOM\.
        EXPECT_EQ(platform::account_principal(), c.principal);
    }
}

TEST(Win32SecureFiles, InjectedFaultReplacesTheRun) {
    platform::testing::set_lock_down_fault(LockDown{LockDown::Kind::Refused, "told to refuse"});
    win_test::TempDir dir;
    auto r = platform::lock_down_dir(dir.path());
    // Cleared before anything else happens, so that no later lock-down gets the injected answer.
    platform::testing::set_lock_down_fault(std::nullopt);
    EXPECT_EQ(r.kind, LockDown::Kind::Refused);
    EXPECT_EQ(r.message, "told to refuse");
}

// Gives the account this process runs under as SID text, the form in which the access lists below
// name it.
std::wstring own_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // The first query passes no buffer and only learns the size needed. The size varies because
    // the SID is stored behind the structure that points to it.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buf(size);
    ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    // The text was allocated by the system, so it is copied here before LocalFree gives it back.
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// The access list of the file as the system reports it, in SDDL.
std::wstring dacl_of(const std::filesystem::path& file) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The failure text has no bracketed entry in it, so the search for the owner's entry fails in
    // the calling test and the text appears in its message.
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &sd) != ERROR_SUCCESS)
        return L"<unreadable>";
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    // A failed conversion leaves the pointer null, which becomes an empty list.
    std::wstring out = text ? text : L"";
    if (text) ::LocalFree(text);
    ::LocalFree(sd);
    return out;
}

TEST(Win32SecureFiles, PrivateFileIsBornOwnerOnlyAndReplacesWhatWasThere) {
    win_test::TempDir dir;
    auto file = dir / L"vandry-spice-secret-x.txt";
    {
        // An ordinary file is put there first, with the access list its folder gives it and 27
        // bytes of content. Leftover bytes behind the 6 of "ticket", or the old list, would show
        // in the checks below.
        std::FILE* f = _wfopen(file.c_str(), L"wb");
        std::fputs("an old, much longer content", f);
        std::fclose(f);
    }
    ASSERT_TRUE(platform::write_private_file(file, "ticket"));
    EXPECT_EQ(win_test::read_bytes(file), "ticket");
    // Only this account (and the system itself, where the file system adds it) may open it.
    auto dacl = dacl_of(file);
    // The entry reads: allow, no flags, full access, this account. The empty flags field matters,
    // because an entry inherited from the folder would be marked there.
    EXPECT_NE(dacl.find(L"(A;;FA;;;" + own_sid() + L")"), std::wstring::npos) << platform::win::narrow(dacl);
    for (auto at = dacl.find(L'('); at != std::wstring::npos; at = dacl.find(L'(', at + 1)) {
        auto ace = dacl.substr(at, dacl.find(L')', at) - at + 1);
        // Takes the account from the last field. For (A;;FA;;;SY) the length is 12 and the last
        // semicolon is at 8, so the text starts at 9 and is 12 - 8 - 2 = 2 characters long: SY.
        auto trustee = ace.substr(ace.rfind(L';') + 1, ace.size() - ace.rfind(L';') - 2);
        EXPECT_TRUE(trustee == own_sid() || trustee == L"SY") << platform::win::narrow(dacl);
    }
    platform::remove_file_quietly(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    platform::remove_file_quietly(file);  // nothing there: still quiet
}

// Each folder made is born owner-only, its list passed on to what is made inside: no icacls run is
// needed for it (the seam stands in for one that would do nothing).
TEST(Win32SecureFiles, PrivateFolderIsBornOwnerOnly) {
    win_test::TempDir dir;
    // Neither level exists yet, so the call has to create both, and the loop below checks the
    // parent as strictly as the folder asked for.
    auto qmp = dir / L"vandry\\qmp";
    // A default LockDown counts as success, so the call goes through without the tool, and the
    // access lists found below can only come from the creation itself.
    platform::testing::set_lock_down_fault(LockDown{});
    auto made = platform::create_private_dir(qmp);
    platform::testing::set_lock_down_fault(std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->ok()) << made->message;
    for (const auto& p : {dir / L"vandry", qmp}) {
        ASSERT_TRUE(std::filesystem::is_directory(p));
        auto dacl = dacl_of(p);
        // The search starts after the flags field, because a folder's entry carries inheritance
        // flags there, unlike the private file's.
        EXPECT_NE(dacl.find(L";FA;;;" + own_sid() + L")"), std::wstring::npos) << platform::win::narrow(dacl);
        for (auto at = dacl.find(L'('); at != std::wstring::npos; at = dacl.find(L'(', at + 1)) {
            auto ace = dacl.substr(at, dacl.find(L')', at) - at + 1);
            auto trustee = ace.substr(ace.rfind(L';') + 1, ace.size() - ace.rfind(L';') - 2);
            EXPECT_TRUE(trustee == own_sid() || trustee == L"SY") << platform::win::narrow(dacl);
        }
    }
    ASSERT_TRUE(platform::write_private_file(dir / L"file", "x"));
    // A file stands where the parent folder would have to be, so the call must fail with an error
    // and not return a lock-down result.
    EXPECT_FALSE(platform::create_private_dir(dir / L"file\\sub"));
}

// What the start-up clearing sees of a folder: names, kinds and ages, without following anything.
TEST(Win32SecureFiles, FolderListingGivesKindsAndAges) {
    win_test::TempDir dir;
    ASSERT_TRUE(platform::write_private_file(dir / L"vandry-old.vv", "x"));
    // Set back by 300 seconds. The check below asks for 290, which leaves room for clock and file
    // time differences.
    std::filesystem::last_write_time(dir / L"vandry-old.vv",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    ASSERT_TRUE(platform::write_private_file(dir / L"vandry-new.vv", "x"));
    std::filesystem::create_directories(dir / L"sub");
    auto entries = platform::list_folder(dir.path());
    // A folder listing has no promised order, so it is sorted by name before entries are checked
    // by index: sub, then new, then old.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_EQ(entries[0].kind, platform::FolderEntry::Kind::Folder);
    EXPECT_EQ(entries[1].name, "vandry-new.vv");
    EXPECT_EQ(entries[1].kind, platform::FolderEntry::Kind::File);
    EXPECT_LT(entries[1].age, std::chrono::seconds(60));
    EXPECT_EQ(entries[2].name, "vandry-old.vv");
    EXPECT_GE(entries[2].age, std::chrono::seconds(290));
    EXPECT_TRUE(entries[2].own);
    // A missing folder gives an empty list, so a caller need not check for it first.
    EXPECT_TRUE(platform::list_folder(dir / L"missing").empty());
}

TEST(Win32SecureFiles, CreateDirAllMakesParentsAndReportsFailures) {
    win_test::TempDir dir;
    EXPECT_TRUE(platform::create_dir_all(dir / L"a\\b\\c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / L"a\\b\\c"));
    // A tree that is already there counts as success, so the call can be repeated.
    EXPECT_TRUE(platform::create_dir_all(dir / L"a\\b\\c"));
    ASSERT_TRUE(platform::write_private_file(dir / L"file", "x"));
    // The path runs through a file, so no folder can be made under it, and the system's error
    // number must reach the caller.
    auto blocked = platform::create_dir_all(dir / L"file\\sub");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos);
}

}  // namespace
