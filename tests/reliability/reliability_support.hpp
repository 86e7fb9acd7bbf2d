// Helpers of the fault, hostile-input and secrets tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace reliability {

// A small tmpfs mounted on a folder for the life of the object (needs root: skip when not ok()).
class SmallTmpfs {
public:
    SmallTmpfs(const std::filesystem::path& on, const std::string& size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why_not() const { return why_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

// Writes zeros into a file under the folder until the file system is full.
void fill_up(const std::filesystem::path& dir);

// Drops the named machines' QEMU and viewer handles (which kills those processes) however the test
// ends: the machine registry is never torn down, so nothing else would.
struct ForgetMachines {
    std::vector<std::string> names;
    ~ForgetMachines();
};

// The program itself (the real binary), started with this process's environment.
platform::Child run_vandry(const std::vector<std::string>& args = {});

}  // namespace reliability
