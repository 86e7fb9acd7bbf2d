/*
 * Builds and removes graphics cards in an imitation sysfs tree on disk. add_card and remove_card
 * derive their paths from the same two helpers, so a card is found again by its root and number
 * alone.
 */
#include "fake_sysfs.hpp"

namespace testing_support {
namespace {

std::filesystem::path card_entry(const std::filesystem::path& root, int number) {
    return root / "class" / "drm" / ("card" + std::to_string(number));
}

std::filesystem::path device_folder(const std::filesystem::path& root, int number) {
    return root / "devices" / "pci0000:00" / ("dev" + std::to_string(number));
}

}  // namespace

std::filesystem::path add_card(const std::filesystem::path& root, const FakeCard& card) {
    const auto entry = card_entry(root, card.number);
    std::filesystem::create_directories(entry);
    auto device = entry / "device";
    if (!card.pci_address.empty()) {
        // For card 0 with the default address this is devices/pci0000:00/dev0/0000:03:00.0 under
        // root.
        auto real = device_folder(root, card.number) / card.pci_address;
        std::filesystem::create_directories(real);
        std::filesystem::create_directory_symlink(real, device);
    } else {
        std::filesystem::create_directories(device);
    }
    // Nothing here creates the target, so the link may dangle; its last path component still names
    // the driver.
    if (!card.driver.empty())
        std::filesystem::create_directory_symlink("../../../bus/pci/drivers/" + card.driver, device / "driver");
    for (const auto& [name, text] : card.files) write_text(device / name, text);
    return device;
}

void remove_card(const std::filesystem::path& root, int number) {
    std::filesystem::remove_all(card_entry(root, number));
    // Removing the class entry deletes the device link but not the folder it leads to.
    std::filesystem::remove_all(device_folder(root, number));
}

std::map<std::string, std::string> amdgpu_files(const std::string& busy, const std::string& used,
                                                const std::string& total) {
    return {{"gpu_busy_percent", busy + "\n"}, {"mem_info_vram_used", used + "\n"},
            {"mem_info_vram_total", total + "\n"}};
}

}  // namespace testing_support
