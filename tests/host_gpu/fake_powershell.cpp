// A stand-in for PowerShell as the GPU reader runs it. Behaviour comes from the environment:
//   FAKE_PWSH_ARGS=FILE    write the arguments to FILE, each followed by a NUL byte
//   FAKE_PWSH_RUNS=FILE    append one line per start, so the Nth start knows it is the Nth
//   FAKE_PWSH_FIRST=FILE   print FILE on the first start only
//   FAKE_PWSH_UNTIL=PREFIX stay running until the file PREFIX.<run> exists (at most 60 s)
//   FAKE_PWSH_HOLD=FILE    hold a read lock on FILE while running, so a test can tell it lives
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

int count_run(const std::string& file) {
    { std::ofstream(file, std::ios::app) << "run\n"; }
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void wait_for(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<platform::ReadHold> hold;
    if (auto f = env("FAKE_PWSH_HOLD"))
        if (auto h = platform::ReadHold::acquire(*f)) hold.emplace(std::move(*h));
    if (auto f = env("FAKE_PWSH_ARGS")) {
        std::ofstream out(*f, std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
    }
    int run = 1;
    if (auto f = env("FAKE_PWSH_RUNS")) run = count_run(*f);
    if (auto f = env("FAKE_PWSH_FIRST"); f && run == 1) {
        std::ifstream in(*f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::cout << ss.str() << std::flush;
    }
    if (auto prefix = env("FAKE_PWSH_UNTIL")) wait_for(*prefix + "." + std::to_string(run));
    return 0;
}
