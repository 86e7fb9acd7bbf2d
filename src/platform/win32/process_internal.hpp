// Pieces of process launching that the launcher and the tests share.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace platform::win {

// One argument as the C runtime's parser reads it back unchanged.
std::wstring quote_argument(const std::wstring& arg);
// The program (first) and its arguments as one command line.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// How the process is created: no console window unless the command wants one, its own process
// group, and held suspended until it is in the job when there is one.
DWORD creation_flags(const Command& cmd, bool into_job);

// The process-wide job whose processes end when this program ends, however it ends: the handle is
// never closed, so the system closes it at exit and kills the job's processes. Created on first
// use; none when the system refused (a half-made job is closed again).
std::optional<HANDLE> kill_on_close_job();

}  // namespace platform::win
