/*
 * Routes the platform-neutral entry point to the Linux counters, passing the options on.
 */
#include "host_gpu/host_gpu.hpp"
#include "host_gpu/reader.hpp"

namespace host_gpu {

tasks::Task<std::string> run_system_counters(ReaderOptions options) { return run_linux_counters(std::move(options)); }

const char* system_counters_name() { return "GPU counters"; }

}  // namespace host_gpu
