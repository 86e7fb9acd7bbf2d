#include "platform/process_table.hpp"

#include <atomic>

namespace platform {
namespace {
std::atomic<std::uint64_t> g_reads{0};
}  // namespace

std::uint64_t process_table_reads() { return g_reads.load(std::memory_order_relaxed); }

namespace detail {
void count_process_table_read() { g_reads.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace platform
