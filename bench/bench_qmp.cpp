// One whole monitor operation (connect, greeting, negotiation, query-status, close) against a real
// QEMU, beside the same exchange made by a minimal raw-socket client in the same run. Each
// iteration is timed on its own; the medians and their ratio are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "vm_qmp/operations.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

constexpr int RUNS = 300;
// Shared by all three benchmarks, which dereference it unchecked, so main must fill it before
// running them and reset it only afterwards.
std::unique_ptr<testing_support::RealQemu> g_qemu;
// Samples in microseconds, one vector per client. Only successful exchanges are added, so a vector
// can hold fewer than RUNS entries, or none if its benchmark was filtered out.
std::vector<double> g_operation_us, g_conn_us, g_raw_us;

// Reads up to and including the next line feed; false on error or end of stream.
bool raw_line(int fd, std::string& pending, std::string& line) {
    char buf[8192];
    for (;;) {
        // One recv may return part of a line or several lines. Whatever follows the line feed
        // stays in `pending` for the next call, so the caller must pass the same string for the
        // whole connection.
        if (auto lf = pending.find('\n'); lf != std::string::npos) {
            line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            return true;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool raw_send(int fd, const char* text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the benchmark. A short send also counts as failure.
    return ::send(fd, text, std::strlen(text), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(text));
}

// The least a client can do for the same answer: no time-outs, no JSON, no duplicate handle.
bool raw_query_status(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    std::string pending, line;
    // The && chain fixes the order and stops at the first failure: read the greeting, negotiate
    // capabilities, read that reply, then query. QMP refuses ordinary commands until
    // qmp_capabilities has been accepted.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              raw_line(fd, pending, line) && raw_send(fd, "{\"execute\":\"qmp_capabilities\"}\n") &&
              raw_line(fd, pending, line) && raw_send(fd, "{\"execute\":\"query-status\"}\n") &&
              raw_line(fd, pending, line) && line.find("\"running\"") != std::string::npos;
    if (fd >= 0) ::close(fd);
    return ok;
}

template <class F>
void timed(benchmark::State& state, std::vector<double>& samples, F once) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool ok = once();
        // Taken before `ok` is looked at, so the check is not timed. Each callable closes its own
        // connection before returning, so connecting and closing both count.
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
        // Samples are kept in microseconds while SetIterationTime expects seconds: an exchange of
        // 0.00025 s is stored as 250 and reported as 0.00025.
        samples.push_back(took.count() * 1e6);
        state.SetIterationTime(took.count());
    }
}

void BM_QueryStatusOperation(benchmark::State& state) {
    timed(state, g_operation_us, [] {
        auto status = tasks::block_on(vm_qmp::query_status(g_qemu->socket()));
        return status.ok() && *status == "running";
    });
}

void BM_QueryStatusConnOnThisThread(benchmark::State& state) {
    timed(state, g_conn_us, [] {
        auto conn = vm_qmp::QmpConn::connect(g_qemu->socket());
        return conn.ok() && conn->cmd(vm_qmp::Json{{"execute", "query-status"}}).ok();
    });
}

void BM_QueryStatusRawSocket(benchmark::State& state) {
    timed(state, g_raw_us, [] { return raw_query_status(g_qemu->socket().string()); });
}

// Takes a copy, so sorting leaves the caller's samples in run order. An even count averages the
// middle two: {9, 1, 4, 2} sorts to {1, 2, 4, 9} and gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

BENCHMARK(BM_QueryStatusOperation)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryStatusConnOnThisThread)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryStatusRawSocket)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!tasks::start()) return 1;
    g_qemu = std::make_unique<testing_support::RealQemu>();
    if (!g_qemu->wait_ready()) {
        std::fprintf(stderr, "QEMU did not start: %s\n", g_qemu->stderr_text().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // QEMU is released while the task runtime is still up, and before the medians are printed.
    g_qemu.reset();
    tasks::shutdown();
    double ours = median(g_operation_us), conn = median(g_conn_us), raw = median(g_raw_us);
    std::printf("accelerator %s, %zu / %zu / %zu runs\n", testing_support::test_accelerator().c_str(),
                g_operation_us.size(), g_conn_us.size(), g_raw_us.size());
    std::printf("median query_status operation (via blocking pool): %.1f us (goal <= 2000 us)\n", ours);
    std::printf("median QmpConn on the calling thread:              %.1f us\n", conn);
    std::printf("median minimal raw-socket client:                  %.1f us\n", raw);
    // With no raw samples the median is 0, so the ratios are left out rather than divided by zero.
    if (raw > 0) std::printf("ratio operation / raw: %.2f, QmpConn / raw: %.2f\n", ours / raw, conn / raw);
    benchmark::Shutdown();
    return 0;
}
