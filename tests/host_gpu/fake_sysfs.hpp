// A made-up kernel device tree in a folder: cards under class/drm whose "device" links lead into
// devices/, and "driver" links naming the bound driver, as the kernel lays them out.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/support.hpp"

namespace testing_support {

struct FakeCard {
    int number = 0;
    std::string driver;                        // empty: no driver link
    std::string pci_address = "0000:03:00.0";  // empty: "device" is a plain folder, not a link
    std::map<std::string, std::string> files;  // written into the device folder
};

// The device folder the card's files are in.
std::filesystem::path add_card(const std::filesystem::path& root, const FakeCard& card);
// Takes the card out as a hot unplug would: its class entry and its device folder.
void remove_card(const std::filesystem::path& root, int number);

// amdgpu's three counter files.
std::map<std::string, std::string> amdgpu_files(const std::string& busy, const std::string& used,
                                                const std::string& total);

}  // namespace testing_support
