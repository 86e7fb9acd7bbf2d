#include "host_gpu/host_gpu.hpp"

#include <memory>
#include <mutex>

#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"
#include "tasks/runtime.hpp"

namespace host_gpu {

void ensure_started() {
    static std::once_flag once;
    if (!tasks::is_running()) return;  // nothing to run it on yet; a later call starts it
    std::call_once(once, [] {
        ReaderOptions options;
        // The global state is never torn down; the shared pointer only borrows it.
        options.state = std::shared_ptr<GpuState>(&global_state(), [](GpuState*) {});
        tasks::spawn(run_reader(std::move(options)));
    });
}

HostGpu current() { return global_state().current(); }
std::vector<GpuSample> history() { return global_state().history(); }

}  // namespace host_gpu
