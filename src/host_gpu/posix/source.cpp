/*
 * Runs the system counters through the Linux reader, handing the options over.
 */
#include "host_gpu/reader.hpp"

namespace host_gpu {

tasks::Task<std::string> run_system_counters(ReaderOptions options) { return run_linux_counters(std::move(options)); }

}  // namespace host_gpu
