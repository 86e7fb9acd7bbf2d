// The GPU counter reader's lines: whatever the reader prints, a sample stays within 0-100 % and
// an adapter always has a name.
#include <cmath>
#include <variant>

#include "fuzz_check.hpp"
#include "host_gpu/line_protocol.hpp"
#include "host_gpu/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto line = host_gpu::parse_line(fuzz_text(data, size));
    if (auto* s = std::get_if<host_gpu::GpuSample>(&line))
        FUZZ_CHECK(std::isfinite(s->busy_percent) && s->busy_percent >= 0.0f && s->busy_percent <= 100.0f);
    if (auto* a = std::get_if<host_gpu::AdapterLine>(&line)) FUZZ_CHECK(!a->name.empty());
    host_gpu::GpuState state;
    host_gpu::apply_line(state, line);
    auto now = state.current();
    if (auto* s = std::get_if<host_gpu::GpuSample>(&line)) FUZZ_CHECK(now.busy_percent == s->busy_percent);
    return 0;
}
