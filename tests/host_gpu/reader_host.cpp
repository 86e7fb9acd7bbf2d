// A minimal program that runs the GPU reader as the application does, so a test can look at it
// from outside, or kill it and see whether the reader's child process goes with it.
//   reader_host                run for 60 s
//   reader_host --report       print the first failure message the reader shows, then exit
//   reader_host --live         print the adapter and the first sample once Live, then exit
//   ... --powershell           run the PowerShell counters instead of this platform's own
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "host_gpu/host_gpu.hpp"
#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"
#include "tasks/runtime.hpp"

int main(int argc, char** argv) {
    if (!tasks::start()) return 1;
    bool report = false, live = false, powershell = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        report |= a == "--report";
        live |= a == "--live";
        powershell |= a == "--powershell";
    }
    if (powershell) {
        host_gpu::ReaderOptions options;
        options.state = std::shared_ptr<host_gpu::GpuState>(&host_gpu::global_state(), [](host_gpu::GpuState*) {});
        options.source = host_gpu::Source::PowerShell;
        tasks::spawn(host_gpu::run_reader(std::move(options)));
    } else {
        host_gpu::ensure_started();
        host_gpu::ensure_started();  // a second call must not start a second reader
    }
    for (int i = 0; i < 6000; ++i) {
        auto now = host_gpu::current();
        if (report && now.reader_state.kind == host_gpu::ReaderState::Kind::Unavailable) {
            std::cout << now.reader_state.message << "\n" << host_gpu::history().size() << " samples" << std::endl;
            std::_Exit(0);
        }
        if (live && now.reader_state.kind == host_gpu::ReaderState::Kind::Live) {
            std::cout << now.adapter_name << "\n"
                      << now.busy_percent << " % " << now.dedicated_bytes << " of " << now.total_vram_bytes << std::endl;
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
