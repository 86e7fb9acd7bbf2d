// A fake external tool. Behaviour comes from environment variables so one binary can stand in for
// qemu-img, PowerShell or any other tool:
//   FAKE_RECORD=FILE   append the arguments to FILE, one per line, then a line "--"
//   FAKE_STDOUT=TEXT   print TEXT on standard output (FAKE_STDOUT_FILE=FILE prints a file)
//   FAKE_STDERR=TEXT   print TEXT on standard error
//   FAKE_SLEEP_MS=N    sleep N milliseconds before exiting
//   FAKE_EXIT=N        exit with status N (default 0)
//   FAKE_TERM_NOTE=FILE  ignore SIGTERM during the sleep, appending a line "SIGTERM" to FILE for each;
//                        FILE is created once SIGTERM is being ignored
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_terms = 0;

extern "C" void note_term(int) { g_terms = g_terms + 1; }

// Sleeps like FAKE_SLEEP_MS, but lives through SIGTERM and notes each one.
void sleep_noting_terms(std::chrono::milliseconds d, const char* note) {
    std::signal(SIGTERM, note_term);
    std::ofstream(note, std::ios::app).flush();  // ready: the file exists from now on
    auto until = std::chrono::steady_clock::now() + d;
    int noted = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (; noted < g_terms; ++noted) std::ofstream(note, std::ios::app) << "SIGTERM\n";
    }
}

}  // namespace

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
    const char* note = std::getenv("FAKE_TERM_NOTE");
    if (const char* ms = std::getenv("FAKE_SLEEP_MS"); ms && note)
        sleep_noting_terms(std::chrono::milliseconds(std::atoi(ms)), note);
    else if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    const char* code = std::getenv("FAKE_EXIT");
    return code ? std::atoi(code) : 0;
}
