// Profile files: any bytes are either refused or read into a record that writes back to a text
// which reads as the very same record.
#include "fuzz_check.hpp"
#include "vm_profile/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto profile = vm_profile::parse(fuzz_text(data, size));
    if (!profile) return 0;
    auto text = vm_profile::serialize(*profile);
    FUZZ_CHECK(text.ok());  // what was read as JSON text is valid UTF-8, so it writes back
    auto again = vm_profile::parse(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *profile);
    auto text_again = vm_profile::serialize(*again);
    FUZZ_CHECK(text_again.ok() && *text_again == *text);
    return 0;
}
