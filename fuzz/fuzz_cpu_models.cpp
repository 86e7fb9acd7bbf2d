// QEMU's "-cpu help" text: every name taken is one non-empty word.
#include "fuzz_check.hpp"
#include "machines/cpu_models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& name : machines::parse_cpu_models(fuzz_text(data, size))) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find_first_of(" \t\r\n") == std::string::npos);
    }
    return 0;
}
