// Locations from the environment: set, missing, and not valid Unicode.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "support.hpp"

namespace {

using win_test::EnvVar;
using win_test::NOT_UNICODE;

// Overrides environment variables of this process and checks what the path functions make of them.
// The table pairs a variable with the function that reads it and the folder expected when the
// variable gives nothing usable. Each override sits in its own block, so it ends before the next
// state is set up. The later tests cover locations outside the table and variables read as text.
struct Case {
    const wchar_t* var;
    std::filesystem::path (*read)();
    const wchar_t* fallback;
    bool keeps_non_unicode;
};

TEST(Win32Paths, FoldersComeFromTheEnvironmentOrFallBack) {
    Case cases[] = {{L"USERPROFILE", platform::user_base_dir, L"C:\\Users\\Public", true},
                    {L"LOCALAPPDATA", platform::user_runtime_base, L"C:\\Users\\Public\\AppData\\Local", false},
                    {L"SystemRoot", platform::system_root, L"C:\\Windows", false}};
    for (const auto& c : cases) {
        {
            EnvVar v(c.var, L"D:\\Ünïcode ✓\\dir");
            EXPECT_EQ(c.read().native(), L"D:\\Ünïcode ✓\\dir");
        }
        {
            EnvVar v(c.var, std::nullopt);
            EXPECT_EQ(c.read().native(), c.fallback);
        }
        {
            // A variable that is set but empty counts as missing, so the answer is the fallback
            // and not an empty path.
            EnvVar v(c.var, L"");
            EXPECT_EQ(c.read().native(), c.fallback);
        }
        {
            EnvVar v(c.var, NOT_UNICODE);
            // Only the USERPROFILE row hands a value that is not valid Unicode back unchanged. The
            // other two treat it as if it were unset.
            EXPECT_EQ(c.read().native(), c.keeps_non_unicode ? NOT_UNICODE : std::wstring(c.fallback));
        }
    }
}

TEST(Win32Paths, FixedAndSystemLocations) {
    EXPECT_EQ(platform::site_machines_dir()->native(), L"S:\\Kelstone\\vm");
    auto self = platform::self_exe_path();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->filename().native(), L"win32_tests.exe");
    EXPECT_TRUE(std::filesystem::exists(*self));
    auto tmp = platform::temp_dir();
    EXPECT_TRUE(std::filesystem::is_directory(tmp)) << tmp.string();
    EXPECT_EQ(platform::PATH_LIST_SEPARATOR, ';');
}

TEST(Win32Paths, TempDirFollowsTmp) {
    win_test::TempDir dir;
    // Windows looks at TMP before TEMP when it picks the temporary folder, so overriding this one
    // variable is enough.
    EnvVar tmp(L"TMP", dir.path().native());
    // The system's answer ends with a separator.
    EXPECT_EQ(platform::temp_dir().native(), dir.path().native() + L"\\");
}

TEST(Win32Paths, VariablesAsTextKeepNonUnicodeRecognisable) {
    {
        EnvVar v(L"VANDRY_PROBE", L"grüße ✓ 🚀");
        EXPECT_EQ(platform::env("VANDRY_PROBE"), "grüße ✓ 🚀");
        EXPECT_EQ(platform::env_unicode("VANDRY_PROBE"), "grüße ✓ 🚀");
    }
    {
        EnvVar v(L"VANDRY_PROBE", NOT_UNICODE);
        auto raw = platform::env("VANDRY_PROBE");
        ASSERT_TRUE(raw);
        // env still returns a value here, but one that fails the UTF-8 check, so a caller can tell
        // it from an unset variable. env_unicode gives nothing in both cases.
        EXPECT_FALSE(common::is_valid_utf8(*raw));
        EXPECT_FALSE(platform::env_unicode("VANDRY_PROBE"));
    }
    {
        EnvVar v(L"VANDRY_PROBE", std::nullopt);
        EXPECT_FALSE(platform::env("VANDRY_PROBE"));
        EXPECT_FALSE(platform::env_unicode("VANDRY_PROBE"));
    }
}

}  // namespace
