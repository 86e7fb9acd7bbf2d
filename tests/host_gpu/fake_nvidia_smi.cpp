// A stand-in for nvidia-smi's query loop. Behaviour comes from the environment:
//   FAKE_SMI_ARGS=FILE   write the arguments to FILE, each followed by a NUL byte
//   FAKE_SMI_LINES=FILE  print FILE's lines one at a time, FAKE_SMI_GAP_MS apart (default 50)
//   FAKE_SMI_HANG=1      then stay running and silent (at most 60 s) instead of exiting
//   FAKE_SMI_HOLD=FILE   hold a read lock on FILE while running, so a test can tell it lives
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<platform::ReadHold> hold;
    if (auto f = env("FAKE_SMI_HOLD"))
        if (auto h = platform::ReadHold::acquire(*f)) hold.emplace(std::move(*h));
    if (auto f = env("FAKE_SMI_ARGS")) {
        std::ofstream out(*f, std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
    }
    const auto gap = std::chrono::milliseconds(std::atoi(env("FAKE_SMI_GAP_MS").value_or("50").c_str()));
    if (auto f = env("FAKE_SMI_LINES")) {
        std::ifstream in(*f, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            std::cout << line << '\n' << std::flush;
            std::this_thread::sleep_for(gap);
        }
    }
    if (env("FAKE_SMI_HANG")) std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
