/*
 * Runs the PowerShell share operations against a fake program that records its arguments and
 * prints a chosen answer, then compares what it received with scripts spelled out here. The
 * fixture points the PowerShell tool and the environment at the fake, a test drives an operation
 * to its end with block_on, and runs() splits the record into argument lists. An elevated script
 * arrives as Base64 over UTF-16LE inside an outer command, so elevated_script checks the wrapper
 * and decodes the payload. Opening and closing take two runs, the elevated script and then a
 * status check whose answer decides the result. Runs pile up in one record file, so tests that
 * count them per case delete it first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/shared_folder.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;

const std::string NO_FILE = "No such file or directory (os error 2)";
// A missing share raises no error because of SilentlyContinue; the condition is then empty and the
// script prints CLOSED.
const std::string STATUS_SCRIPT =
    "if (Get-SmbShare -Name 'corvane-share' -ErrorAction SilentlyContinue) { 'OPEN' } else { 'CLOSED' }";

// --- decoding what the fake received, written independently of the encoder --------------------

std::string base64_decode(const std::string& text) {
    // A character's position in this string is its six-bit value.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Six bits go in per character and a byte comes out once eight are waiting. For "QQ==", Q is
    // 16: after two of them acc is 16 * 64 + 16 = 1040 with 12 bits held, and 1040 >> 4 is 65, the
    // letter A. The four bits left over are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        auto v = alphabet.find(c);
        EXPECT_NE(v, std::string::npos) << "not Base64: " << c;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc is not cleared after a byte, so the mask cuts off bits that were already written
            // out.
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Appends one code point as one to four bytes: the first byte carries the length mark and the top
// bits, each later one 0x80 plus six bits. The em dash, U+2014, takes the three-byte branch and
// becomes E2 80 94.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16le_to_utf8(const std::string& bytes) {
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Low byte first. Going through unsigned char keeps bytes of 0x80 and above from turning
        // negative where char is signed, which would spoil the combined unit.
        char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            // Characters above U+FFFF come as two units, each carrying ten bits. D83D DCC2 gives
            // 0x10000 + (0x3D << 10) + 0xC2 = 0x1F4C2.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half just used; the loop's own step moves past the high half.
            i += 2;
        }
        put_utf8(out, unit);
    }
    return out;
}

// Every run of the fake, each as its argument list.
std::vector<std::vector<std::string>> runs(const std::filesystem::path& record) {
    // Arguments are recorded one per line, with "--" after each run. The lines a, b, --, c, --
    // become {a, b} and {c}. An argument that held a line break would be split in two, so this
    // suits only single-line commands.
    std::vector<std::vector<std::string>> out(1);
    auto text = read_text(record);
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        auto line = text.substr(start, nl - start);
        start = nl + 1;
        if (line == "--") out.emplace_back();
        else out.back().push_back(line);
    }
    // The last "--" has opened a list for a run that never came; with an empty record this removes
    // the initial list and leaves no runs.
    out.pop_back();
    return out;
}

// The path must arrive with its single quotes already doubled, since it is placed inside a quoted
// PowerShell string. -Wait keeps the outer run going until the elevated process ends, so a status
// check made afterwards sees its effect.
std::string outer_command(const std::string& powershell, const std::string& payload) {
    return "Start-Process -FilePath '" + powershell +
           "' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','" + payload +
           "' -Verb RunAs -WindowStyle Hidden -Wait";
}

// The script an elevated run carried, checking the outer command around it on the way.
std::string elevated_script(const std::vector<std::string>& args, const std::string& powershell_quoted) {
    EXPECT_EQ(args.size(), 4u);
    // ASSERT macros need a void function, so the checks here return an empty script by hand, and
    // the caller's comparison then fails too.
    if (args.size() != 4) return {};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    const std::string key = "'-EncodedCommand','";
    auto at = args[3].find(key);
    EXPECT_NE(at, std::string::npos) << args[3];
    if (at == std::string::npos) return {};
    // Base64 has no single quote, so the next one after the key ends the payload.
    auto payload = args[3].substr(at + key.size(), args[3].find('\'', at + key.size()) - at - key.size());
    // Rebuilding the whole command around the extracted payload checks every character outside it
    // as well.
    EXPECT_EQ(args[3], outer_command(powershell_quoted, payload));
    return utf16le_to_utf8(base64_decode(payload));
}

// Both paths land inside single-quoted PowerShell strings, so callers pass them with quotes
// already doubled.
std::string expected_open_script(const std::string& dir, const std::string& pw) {
    // The password file is written only when the account is created, so opening again keeps the
    // existing password. Folder permissions are set before the share is made, and an old share of
    // the same name is removed first so that the new path takes effect.
    const std::vector<std::string> lines = {
        "$ErrorActionPreference = 'Stop'",
        "# icacls is called by its full path: a bare name would be found through this elevated process's own",
        "# search order, current folder first, where a planted icacls.exe would run with administrator rights.",
        "$icacls = Join-Path $env:SystemRoot 'System32\\icacls.exe'",
        "New-Item -ItemType Directory -Force -Path '" + dir + "' | Out-Null",
        "",
        "if (-not (Get-LocalUser -Name 'cv-share-svc' -ErrorAction SilentlyContinue)) {",
        "    $bytes = New-Object byte[] 24",
        "    (New-Object System.Security.Cryptography.RNGCryptoServiceProvider).GetBytes($bytes)",
        "    $pw = ([Convert]::ToBase64String($bytes) -replace '[+/=]', '').Substring(0, 20)",
        "    $securePw = ConvertTo-SecureString $pw -AsPlainText -Force",
        "    New-LocalUser -Name 'cv-share-svc' -Password $securePw -FullName 'Vandry shared folder' `",
        "        -Description 'VM shared-folder account only' -PasswordNeverExpires -UserMayNotChangePassword `",
        "        -AccountNeverExpires | Out-Null",
        "    # The account stays in the default Users group and nothing more: it exists only so guests can",
        "    # reach this one folder over SMB.",
        "    $pw | Out-File '" + pw + "' -Encoding ascii -NoNewline",
        "    & $icacls '" + pw + "' /inheritance:r | Out-Null",
        "    & $icacls '" + pw + "' /grant \"$($env:USERDOMAIN)\\$($env:USERNAME):F\" | Out-Null",
        "}",
        "",
        "& $icacls '" + dir + "' /inheritance:r | Out-Null",
        "& $icacls '" + dir + "' /grant 'cv-share-svc:(OI)(CI)F' | Out-Null",
        "& $icacls '" + dir + "' /grant \"$($env:USERDOMAIN)\\$($env:USERNAME):(OI)(CI)F\" | Out-Null",
        "",
        "if (Get-SmbShare -Name 'corvane-share' -ErrorAction SilentlyContinue) {",
        "    Remove-SmbShare -Name 'corvane-share' -Force",
        "}",
        "New-SmbShare -Name 'corvane-share' -Path '" + dir + "' -FullAccess 'cv-share-svc' | Out-Null",
    };
    // The leading line break and the one after the last line belong to the exact match.
    std::string out = "\n";
    for (auto& l : lines) out += l + "\n";
    return out;
}

// The share goes first, so a client whose session is then ended finds nothing to reconnect to. The
// pattern accepts any computer or domain name in front of the account.
const std::string CLOSE_SCRIPT =
    "\nif (Get-SmbShare -Name 'corvane-share' -ErrorAction SilentlyContinue) {\n"
    "    Remove-SmbShare -Name 'corvane-share' -Force\n}\n"
    "# Removing the share leaves the sessions already connected to it working. The share account\n"
    "# serves this one share alone, so ending its sessions ends every guest's way in.\n"
    "Get-SmbSession -ErrorAction SilentlyContinue | Where-Object { $_.ClientUserName -like '*\\cv-share-svc' } | "
    "Close-SmbSession -Force\n";

// The shared fake tool stands in for PowerShell: it records every run and prints what it is told.
class Airlock : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_runtime();
        tools::set_override(tools::Tool::PowerShell, testing_support::helper_program());
    }
    // The override outlives the fixture object, so it must be taken back or later tests would run
    // the fake.
    void TearDown() override { tools::set_override(tools::Tool::PowerShell, std::nullopt); }
    std::filesystem::path record() const { return dir / "record"; }
    // Keep the returned guard in a variable for as long as the fake should give this answer.
    EnvGuard answer(const std::string& out) { return EnvGuard("FAKE_STDOUT", out); }

    // Must stay declared before the two guards below, whose initialisers build paths from it;
    // members are initialised in declaration order.
    TempDir dir;
    // A data folder whose path has a single quote and an em dash.
    EnvGuard home{"HOME", (dir / "O'Neil \xe2\x80\x94 files").string()};
    EnvGuard rec{"FAKE_RECORD", (dir / "record").string()};
};

TEST_F(Airlock, RunPowerShellReturnsStandardOutputAsIs) {
    // The byte FF is not valid UTF-8 and comes back as EF BF BD, the replacement character, while
    // the CR LF stays. Neither the exit code 3 nor the error output makes the call fail.
    EnvGuard out("FAKE_STDOUT", "OPEN\r\n\xff"), err("FAKE_STDERR", "ignored"), code("FAKE_EXIT", "3");
    auto got = tasks::block_on(shared_folder::run_powershell("Write-Output 'OPEN'"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "OPEN\r\n\xef\xbf\xbd");
    EXPECT_EQ(runs(record()), (std::vector<std::vector<std::string>>{
                                  {"-NoProfile", "-NonInteractive", "-Command", "Write-Output 'OPEN'"}}));
}

TEST_F(Airlock, IsOpenOnlyWhenTheTrimmedAnswerIsOpen) {
    // Only surrounding white space is forgiven; case, repetition and extra letters all count as
    // not open.
    const std::vector<std::pair<std::string, bool>> answers = {
        {"OPEN\n", true},      {"OPEN", true},        {"  OPEN \r\n", true}, {"CLOSED\n", false},
        {"open\n", false},     {"OPEN OPEN\n", false}, {"", false},          {"OPENED\n", false},
    };
    for (auto& [text, open] : answers) {
        auto guard = answer(text);
        EXPECT_EQ(tasks::block_on(shared_folder::powershell::is_open()), open) << "answer '" << text << "'";
    }
    // The record is not cleared between answers, so this covers the checks made for all of them.
    for (auto& run : runs(record()))
        EXPECT_EQ(run, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", STATUS_SCRIPT}));
}

TEST_F(Airlock, OpenSendsTheExactScriptElevatedAndJudgesByTheShareState) {
    const std::string vm = (dir / "O'Neil \xe2\x80\x94 files" / "Vandry").string();
    ASSERT_EQ(vm_profile::vm_dir(), vm);
    // The same folder with its quote doubled, as it must appear inside the script; vm above is the
    // real path.
    const std::string quoted_vm = (dir / "O''Neil \xe2\x80\x94 files" / "Vandry").string();
    const std::string expected = expected_open_script(quoted_vm + "/shared", quoted_vm + "/.smb-share-pw");
    EXPECT_EQ(shared_folder::open_script(shared_folder::shared_dir(), shared_folder::password_file()), expected);

    // The fake gives this answer to both runs of an open, and the expected result follows from it.
    const std::vector<std::pair<std::string, common::Outcome>> cases = {
        {"CLOSED\n", common::err("share still not present after the elevated request -- UAC prompt declined?")},
        {"OPEN\n", std::string("Share is open")},
        // Nothing or something else from the status check is said as it is, not blamed on a prompt.
        {"", common::err("PowerShell printed nothing when asked whether the share exists")},
        {"Access denied\n", common::err("PowerShell answered \"Access denied\" when asked whether the share exists")},
    };
    for (auto& [status, outcome] : cases) {
        std::filesystem::remove(record());
        auto guard = answer(status);
        auto got = tasks::block_on(shared_folder::powershell::open());
        EXPECT_EQ(got.ok(), outcome.ok()) << status;
        EXPECT_EQ(got.ok() ? *got : got.error(), outcome.ok() ? *outcome : outcome.error());
        auto all = runs(record());
        // The elevated run comes first and the status check second. This has to stop the test on a
        // mismatch because both entries are indexed below.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(elevated_script(all[0], testing_support::helper_program().string()), expected);
        EXPECT_EQ(all[1], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", STATUS_SCRIPT}));
    }
}

TEST_F(Airlock, CloseSendsTheExactScriptElevatedAndJudgesByTheShareState) {
    EXPECT_EQ(shared_folder::close_script(), CLOSE_SCRIPT);
    // The reverse of opening: here CLOSED is the success and OPEN means the elevated request had
    // no effect.
    const std::vector<std::pair<std::string, common::Outcome>> cases = {
        {"OPEN\n", common::err("share still present after the elevated request -- UAC prompt declined?")},
        {"CLOSED\n", std::string("Share is closed")},
        {"", common::err("PowerShell printed nothing when asked whether the share exists")},
    };
    for (auto& [status, outcome] : cases) {
        std::filesystem::remove(record());
        auto guard = answer(status);
        auto got = tasks::block_on(shared_folder::powershell::close());
        EXPECT_EQ(got.ok() ? *got : got.error(), outcome.ok() ? *outcome : outcome.error());
        auto all = runs(record());
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(elevated_script(all[0], testing_support::helper_program().string()), CLOSE_SCRIPT);
        EXPECT_EQ(all[1], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", STATUS_SCRIPT}));
    }
}

TEST_F(Airlock, ElevatedScriptTravelsUnchangedAndThePathIsQuoted) {
    // A quote in the program's own path shows that it is doubled in the outer command, as in
    // Power''Shell below. The helper is copied there so that the path can really be run.
    auto odd = dir / "Power'Shell" / "powershell";
    std::filesystem::create_directories(odd.parent_path());
    std::filesystem::copy_file(testing_support::helper_program(), odd);
    tools::set_override(tools::Tool::PowerShell, odd);
    // Mixes two-, three- and four-byte characters, quotes, CR LF and a tab. The last character
    // needs a surrogate pair in UTF-16, and the doubled quote must not be doubled again, because
    // the script travels encoded.
    const std::string script = "Write-Host 'caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x82' # O''Neil\r\n\tdone\n";
    EnvGuard code("FAKE_EXIT", "1");  // a declined prompt or failed script is not this call's failure
    auto got = tasks::block_on(shared_folder::run_elevated(script));
    ASSERT_TRUE(got.ok()) << got.error();
    auto all = runs(record());
    // run_elevated makes no status check of its own; that second run belongs to open and close.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(elevated_script(all[0], (dir / "Power''Shell" / "powershell").string()), script);
}

TEST_F(Airlock, WithoutPowerShellEveryOperationSaysSo) {
    tools::set_override(tools::Tool::PowerShell, dir / "no-such-powershell");
    const std::string elevated = "could not launch elevated powershell: " + NO_FILE;
    auto plain = tasks::block_on(shared_folder::run_powershell("'x'"));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "could not run powershell: " + NO_FILE);
    auto raised = tasks::block_on(shared_folder::run_elevated("'x'"));
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error(), elevated);
    // The answer is a plain bool, so a PowerShell that cannot be started reads as not open.
    EXPECT_FALSE(tasks::block_on(shared_folder::powershell::is_open()));
    // Both stop at the failed elevated launch, so they report its text and not the one a plain run
    // gives.
    for (auto* op : {&shared_folder::powershell::open, &shared_folder::powershell::close}) {
        auto got = tasks::block_on(op());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), elevated);
    }
}

}  // namespace
