// The airlock's PowerShell scripts. Every value placed inside quotes goes through ps_single.
#include "common/text.hpp"
#include "shared_folder/shared_folder.hpp"

namespace shared_folder {
namespace {

// Filled by position with fifteen values, so moving or adding a '{}' here means changing the
// argument list in open_script too. The account and its password are made only when the account is
// missing; a later run keeps both and just resets the folder's access and the share. The 24 random
// bytes give 32 Base64 characters without padding; dropping "+" and "/" leaves letters and digits,
// of which the first 20 are kept. An existing share is removed first, since New-SmbShare fails on
// a name already in use.
constexpr std::string_view OPEN_SCRIPT = R"ps(
$ErrorActionPreference = 'Stop'
# icacls is called by its full path: a bare name would be found through this elevated process's own
# search order, current folder first, where a planted icacls.exe would run with administrator rights.
$icacls = Join-Path $env:SystemRoot 'System32\icacls.exe'
New-Item -ItemType Directory -Force -Path '{}' | Out-Null

if (-not (Get-LocalUser -Name '{}' -ErrorAction SilentlyContinue)) {
    $bytes = New-Object byte[] 24
    (New-Object System.Security.Cryptography.RNGCryptoServiceProvider).GetBytes($bytes)
    $pw = ([Convert]::ToBase64String($bytes) -replace '[+/=]', '').Substring(0, 20)
    $securePw = ConvertTo-SecureString $pw -AsPlainText -Force
    New-LocalUser -Name '{}' -Password $securePw -FullName 'Vandry shared folder' `
        -Description 'VM shared-folder account only' -PasswordNeverExpires -UserMayNotChangePassword `
        -AccountNeverExpires | Out-Null
    # The account stays in the default Users group and nothing more: it exists only so guests can
    # reach this one folder over SMB.
    $pw | Out-File '{}' -Encoding ascii -NoNewline
    & $icacls '{}' /inheritance:r | Out-Null
    & $icacls '{}' /grant "$($env:USERDOMAIN)\$($env:USERNAME):F" | Out-Null
}

& $icacls '{}' /inheritance:r | Out-Null
& $icacls '{}' /grant '{}:(OI)(CI)F' | Out-Null
& $icacls '{}' /grant "$($env:USERDOMAIN)\$($env:USERNAME):(OI)(CI)F" | Out-Null

if (Get-SmbShare -Name '{}' -ErrorAction SilentlyContinue) {
    Remove-SmbShare -Name '{}' -Force
}
New-SmbShare -Name '{}' -Path '{}' -FullAccess '{}' | Out-Null
)ps";

// The share goes before the sessions, so a guest that reconnects after being cut off no longer
// finds it. Sessions are ended even when the share was already gone. The leading "*\" accepts
// whatever computer or domain name precedes the account, as in HOST\cv-share-svc.
constexpr std::string_view CLOSE_SCRIPT = R"ps(
if (Get-SmbShare -Name '{}' -ErrorAction SilentlyContinue) {
    Remove-SmbShare -Name '{}' -Force
}
# Removing the share leaves the sessions already connected to it working. The share account
# serves this one share alone, so ending its sessions ends every guest's way in.
Get-SmbSession -ErrorAction SilentlyContinue | Where-Object { $_.ClientUserName -like '*\{}' } | Close-SmbSession -Force
)ps";

}  // namespace

// A failed look-up is silenced and so prints CLOSED, just like a missing share.
std::string status_script() {
    return common::fill("if (Get-SmbShare -Name '{}' -ErrorAction SilentlyContinue) { 'OPEN' } else { 'CLOSED' }",
                        ps_single(SHARE_NAME));
}

// The values follow the order of the placeholders in OPEN_SCRIPT, which is why they repeat: four
// times the folder, four times the account, three times each the password file and the share.
std::string open_script(const std::filesystem::path& folder, const std::filesystem::path& password_file) {
    const std::string dir = ps_single(folder), pw = ps_single(password_file);
    const std::string share = ps_single(SHARE_NAME), account = ps_single(SHARE_ACCOUNT);
    return common::fill(OPEN_SCRIPT, dir, account, account, pw, pw, pw, dir, dir, account, dir, share, share, share,
                        dir, account);
}

// The share name fills the test and the removal, the account the session filter.
std::string close_script() {
    const std::string share = ps_single(SHARE_NAME);
    return common::fill(CLOSE_SCRIPT, share, share, ps_single(SHARE_ACCOUNT));
}

}  // namespace shared_folder
