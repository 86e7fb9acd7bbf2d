/*
 * Turns a profile's acceleration choice, weighed against a description of the host's hypervisor,
 * into the "-accel" value, the reasons a start is refused and the words shown for the choice.
 * uses_hypervisor makes the basic decision, and the argument and the refusal both follow it. The
 * hypervisor is passed in by the caller, so the only shared state is the replacement kept behind
 * the mutex.
 */
#include "machines/acceleration.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"

namespace machines {
namespace {

using vm_profile::Acceleration;

std::mutex g_mutex;
std::optional<platform::Hypervisor> g_override;

}  // namespace

platform::Hypervisor host_hypervisor() {
    {
        // The replacement is copied out under the lock, and the block ends the lock before the
        // platform is asked.
        std::lock_guard lock(g_mutex);
        if (g_override) return *g_override;
    }
    return platform::host_hypervisor();
}

bool uses_hypervisor(Acceleration a, const platform::Hypervisor& h) {
    switch (a) {
        case Acceleration::Automatic: return h.usable;
        // True even when h.usable is false: acceleration_refusal turns that case down, while
        // accel_argument would still give h.accel.
        case Acceleration::Hardware: return true;
        case Acceleration::Software: return false;
    }
    return false;
}

// Half the RAM, held between 64 and 256: 100 gives 64, 300 gives 150, 4096 gives 256.
std::uint32_t translation_cache_mib(std::uint32_t ram_mb) { return std::clamp<std::uint32_t>(ram_mb / 2, 64, 256); }

std::string accel_argument(const vm_profile::VmProfile& p, const platform::Hypervisor& h) {
    if (uses_hypervisor(p.acceleration, h)) return h.accel;
    return common::fill("tcg,tb-size={}", translation_cache_mib(p.ram_mb));
}

std::optional<std::string> acceleration_refusal(const vm_profile::VmProfile& p, const platform::Hypervisor& h) {
    if (p.acceleration == Acceleration::Hardware && !h.usable)
        return common::fill("{} is set to use {}, but {}: choose Automatic or Software emulation on its Hardware card",
                            p.name, h.label, h.why_not);
    // The dereference below needs host_cpu_missing_reason to give a text whenever uses_hypervisor
    // is false, that is for Software, and for Automatic without a usable hypervisor. Change the
    // two together.
    if (p.cpu_model == "host" && !uses_hypervisor(p.acceleration, h))
        return common::fill("{} cannot start: CPU model \"host\" needs {}, and {}; choose another CPU model", p.name,
                            h.label, *host_cpu_missing_reason(p.acceleration, h));
    return std::nullopt;
}

std::optional<std::string> host_cpu_missing_reason(Acceleration a, const platform::Hypervisor& h) {
    if (a == Acceleration::Software) return "this machine is set to Software emulation";
    if (a == Acceleration::Automatic && !h.usable)
        return common::fill("this machine runs under software emulation here: {}", h.why_not);
    return std::nullopt;
}

std::string acceleration_label(Acceleration a, const platform::Hypervisor& h) {
    switch (a) {
        case Acceleration::Automatic: return "Automatic";
        case Acceleration::Hardware: return h.label;
        case Acceleration::Software: return "Software emulation";
    }
    return "Automatic";
}

namespace testing {
void set_host_hypervisor(std::optional<platform::Hypervisor> h) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(h);
}
}  // namespace testing

}  // namespace machines
