// Child processes: started by absolute path with an argument list, optional environment changes
// and redirected standard streams; the handle kills its process when dropped unless told not to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace platform {

using Pid = std::uint32_t;

struct Stdio {
    enum class Kind { Inherit, Null, Pipe, File };
    Kind kind = Kind::Null;
    std::filesystem::path file;  // Kind::File: created or truncated

    static Stdio inherit() { return {Kind::Inherit, {}}; }
    static Stdio null() { return {Kind::Null, {}}; }
    static Stdio pipe() { return {Kind::Pipe, {}}; }
    static Stdio to_file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
};

struct Command {
    std::filesystem::path program;  // absolute; never looked up on the search path
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_set;  // set or replaced for the child only
    std::vector<std::string> env_remove;                        // removed for the child only
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();
    bool no_window = true;        // no console window (Windows); the viewer and the opener want one
    bool kill_on_drop = true;     // dropping the Child kills the process
    bool die_with_parent = false; // the process ends when this program ends, however it ends
};

struct ExitStatus {
    int code = 0;        // exit code; on a signal, minus the signal number
    bool signaled = false;
    bool success() const { return !signaled && code == 0; }
};

// The reading end of a child's output pipe. Reads block; they are made on the blocking pool.
class ReadStream {
public:
    ReadStream() = default;
    explicit ReadStream(std::intptr_t handle) : h_(handle) {}
    ReadStream(ReadStream&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    ReadStream& operator=(ReadStream&& o) noexcept;
    ~ReadStream();
    // Bytes read; 0 at the end of the stream.
    common::Result<std::size_t> read(char* buf, std::size_t len);
    bool valid() const { return h_ != -1; }
    std::intptr_t native_handle() const { return h_; }

private:
    std::intptr_t h_ = -1;
};

// Reads a stream to its end.
common::Result<std::string> read_all(ReadStream& s);

class WriteStream {
public:
    WriteStream() = default;
    explicit WriteStream(std::intptr_t handle) : h_(handle) {}
    WriteStream(WriteStream&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    WriteStream& operator=(WriteStream&& o) noexcept;
    ~WriteStream();
    common::Result<void> write_all(std::string_view data);
    bool valid() const { return h_ != -1; }

private:
    std::intptr_t h_ = -1;
};

class Child {
public:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    Pid id() const;
    // Never waits: the exit status once the process has ended, else none.
    common::Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the process ends.
    common::Result<ExitStatus> wait();
    // Asks the system to end the process at once.
    common::Result<void> terminate();
    // Asks the process to end by itself (POSIX: SIGTERM, on which QEMU closes its disk images and
    // exits). Windows has no such request for a windowless process: it is terminated at once.
    common::Result<void> ask_to_end();
    // Keep the process running when this handle is dropped.
    void release();

    std::optional<ReadStream> take_stdout();
    std::optional<ReadStream> take_stderr();
    std::optional<WriteStream> take_stdin();

private:
    std::unique_ptr<Impl> impl_;
};

common::Result<Child> spawn(const Command& cmd);

// Sets an environment variable for this process alone: children started by spawn do not inherit
// it. Call it before any other thread starts.
void set_own_environment(const std::string& name, const std::string& value);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the command to its end, capturing standard output and standard error (blocking).
common::Result<Output> run_capture(Command cmd);

// Ends the process with that id; false when it could not be ended (or was not there).
bool kill_process(Pid pid);

// Asks the process with that id to end by itself, as Child::ask_to_end does; false when the
// request could not be made (or the process was not there).
bool ask_process_to_end(Pid pid);
// False where asking a process to end is in truth ending it at once (Windows).
bool ending_can_be_asked();

}  // namespace platform
