// A minimal program that runs the GPU reader as the application does, so a test can look at it
// from outside, or kill it and see whether the reader's PowerShell goes with it.
//   reader_host              run for 60 s
//   reader_host --report     print the first failure message the reader shows, then exit
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "host_gpu/host_gpu.hpp"
#include "tasks/runtime.hpp"

int main(int argc, char** argv) {
    if (!tasks::start()) return 1;
    host_gpu::ensure_started();
    host_gpu::ensure_started();  // a second call must not start a second reader
    bool report = argc > 1 && std::string(argv[1]) == "--report";
    for (int i = 0; i < 6000; ++i) {
        auto now = host_gpu::current();
        if (report && now.reader_state.kind == host_gpu::ReaderState::Kind::Unavailable) {
            std::cout << now.reader_state.message << "\n" << host_gpu::history().size() << " samples" << std::endl;
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
