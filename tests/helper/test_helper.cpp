// A fake external tool. Behaviour comes from environment variables so one binary can stand in for
// qemu-img, PowerShell or any other tool:
//   FAKE_RECORD=FILE   append the arguments to FILE, one per line, then a line "--"
//   FAKE_STDOUT=TEXT   print TEXT on standard output (FAKE_STDOUT_FILE=FILE prints a file)
//   FAKE_STDERR=TEXT   print TEXT on standard error
//   FAKE_SLEEP_MS=N    sleep N milliseconds before exiting
//   FAKE_EXIT=N        exit with status N (default 0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (const char* rec = std::getenv("FAKE_RECORD")) {
        std::ofstream out(rec, std::ios::app);
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
        out << "--\n";
    }
    if (const char* file = std::getenv("FAKE_STDOUT_FILE")) {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        std::cout << ss.str() << std::flush;
    }
    if (const char* text = std::getenv("FAKE_STDOUT")) std::cout << text << std::flush;
    if (const char* text = std::getenv("FAKE_STDERR")) std::cerr << text << std::flush;
    if (const char* ms = std::getenv("FAKE_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    const char* code = std::getenv("FAKE_EXIT");
    return code ? std::atoi(code) : 0;
}
