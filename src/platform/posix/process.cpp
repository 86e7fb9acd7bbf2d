/*
 * Starts child processes, connects their standard streams and collects their exit status. spawn()
 * plans the three streams, builds the arguments and environment, forks, and learns over a private
 * pipe whether the exec worked; the resulting Child owns the process id and our pipe ends.
 * Waiting, signalling and dropping share one mutex and the reaped flag, because a process id may
 * be signalled only until it has been reaped. run_capture() is built on these: it spawns, drains
 * both outputs, then waits.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "platform/posix/errors.hpp"

extern char** environ;

namespace platform {
namespace {

// The variables set by set_own_environment, which children do not inherit.
std::vector<std::string>& own_environment() {
    static std::vector<std::string> names;
    return names;
}

// Owns one descriptor; moving leaves -1 behind, so it is closed once, and release() hands it on
// without closing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// The parent's and the child's ends of one standard stream.
struct StreamPlan {
    Fd parent;  // kept by us (pipes only)
    Fd child;   // dup2'ed onto 0, 1 or 2 in the child; -1 means inherit
};

// for_input is seen from the child: true for its stdin, which it reads, false for the two outputs
// it writes. The parent gets the opposite end of a pipe.
common::Result<StreamPlan> plan(const Stdio& s, bool for_input) {
    StreamPlan p;
    switch (s.kind) {
        case Stdio::Kind::Inherit:
            return p;
        case Stdio::Kind::Null: {
            int fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return common::err(os_error());
            p.child = Fd(fd);
            return p;
        }
        // An output file is emptied if it exists; a new one is created for the owner alone.
        case Stdio::Kind::File: {
            int fd = for_input ? ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC)
                               : ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return common::err(os_error());
            p.child = Fd(fd);
            return p;
        }
        case Stdio::Kind::Pipe: {
            int fds[2];
            // Close-on-exec keeps these ends out of other children. A write end leaked into one
            // would hold back end of file for the reader.
            if (::pipe2(fds, O_CLOEXEC) != 0) return common::err(os_error());
            Fd r(fds[0]), w(fds[1]);
            if (for_input) {
                p.child = std::move(r);
                p.parent = std::move(w);
            } else {
                p.child = std::move(w);
                p.parent = std::move(r);
            }
            return p;
        }
    }
    return p;
}

// Exit code 3 becomes {3, false} and death by signal 9 becomes {-9, true}. Any other state, such
// as stopped, returns false and leaves out untouched.
bool exit_from_wait_status(int status, ExitStatus& out) {
    if (WIFEXITED(status)) {
        out = {WEXITSTATUS(status), false};
        return true;
    }
    if (WIFSIGNALED(status)) {
        out = {-WTERMSIG(status), true};
        return true;
    }
    return false;
}

}  // namespace

// --- streams -------------------------------------------------------------------------------

ReadStream& ReadStream::operator=(ReadStream&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

ReadStream::~ReadStream() {
    if (h_ != -1) ::close(static_cast<int>(h_));
}

common::Result<std::size_t> ReadStream::read(char* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(h_), buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return common::err(os_error());
    }
}

// Reads until every write end is closed. On an error the text gathered so far is dropped.
common::Result<std::string> read_all(ReadStream& s) {
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = s.read(buf, sizeof buf);
        if (!n) return std::move(n).take_error();
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

WriteStream& WriteStream::operator=(WriteStream&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

WriteStream::~WriteStream() {
    if (h_ != -1) ::close(static_cast<int>(h_));
}

common::Result<void> WriteStream::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return common::err(os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return common::success();
}

// --- child ---------------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    bool kill_on_drop = true;
    std::mutex m;             // guards reaped/status against concurrent try_wait and drop
    // Once set, the kernel may give pid to another process, so it must not be signalled or waited
    // for again.
    bool reaped = false;
    ExitStatus status;
    std::optional<ReadStream> out, err;
    std::optional<WriteStream> in;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The present child moves into old and is dropped at the end of this block, which kills
        // and reaps it if kill_on_drop is set.
        Child old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_) return;
    std::lock_guard lock(impl_->m);
    if (impl_->kill_on_drop && !impl_->reaped) {
        ::kill(impl_->pid, SIGKILL);
        int st;
        // A killed child stays a zombie until waited for; SIGKILL cannot be caught, so this wait
        // ends.
        while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

Pid Child::id() const { return static_cast<Pid>(impl_->pid); }

common::Result<std::optional<ExitStatus>> Child::try_wait() {
    std::lock_guard lock(impl_->m);
    if (impl_->reaped) return std::optional<ExitStatus>(impl_->status);
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r < 0) return common::err(os_error());
    // Zero means the child is still running.
    if (r == 0) return std::optional<ExitStatus>();
    ExitStatus es;
    if (!exit_from_wait_status(st, es)) return std::optional<ExitStatus>();
    impl_->reaped = true;
    impl_->status = es;
    return std::optional<ExitStatus>(es);
}

common::Result<ExitStatus> Child::wait() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->reaped) return impl_->status;
    }
    for (;;) {
        int st = 0;
        // Wait without reaping so a concurrent try_wait and this call agree on one status.
        siginfo_t info{};
        // This blocks without the mutex, so another thread can still call terminate(). WNOWAIT
        // leaves the child a zombie, which keeps its pid from being reused until it is reaped
        // under the lock below.
        if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lock(impl_->m);
            if (impl_->reaped) return impl_->status;
            return common::err(os_error());
        }
        std::lock_guard lock(impl_->m);
        // A concurrent try_wait may have reaped the child between waking and locking; its stored
        // status is the answer.
        if (impl_->reaped) return impl_->status;
        pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
        ExitStatus es;
        if (r == impl_->pid && exit_from_wait_status(st, es)) {
            impl_->reaped = true;
            impl_->status = es;
            return es;
        }
    }
}

// Sends the signal but does not reap; the status still comes from wait() or try_wait(). The lock
// keeps the child from being reaped between the test and the kill.
common::Result<void> Child::terminate() {
    std::lock_guard lock(impl_->m);
    if (impl_->reaped) return common::success();
    if (::kill(impl_->pid, SIGKILL) != 0) return common::err(os_error());
    return common::success();
}

// Unlike terminate(), SIGTERM can be handled or ignored, so success means only that the request
// was sent.
common::Result<void> Child::ask_to_end() {
    std::lock_guard lock(impl_->m);
    if (impl_->reaped) return common::success();
    if (::kill(impl_->pid, SIGTERM) != 0) return common::err(os_error());
    return common::success();
}

// Dropping the Child afterwards neither kills nor reaps the process.
void Child::release() { impl_->kill_on_drop = false; }

// Each stream can be taken once, a second call gives none. Streams not taken are closed with the
// Child.
std::optional<ReadStream> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<ReadStream> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }
std::optional<WriteStream> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }

// Returns only once the program has been executed or has failed to start, so a missing program is
// an error here and not an exit status later.
common::Result<Child> spawn(const Command& cmd) {
    auto in = plan(cmd.in, true);
    if (!in) return std::move(in).take_error();
    auto out = plan(cmd.out, false);
    if (!out) return std::move(out).take_error();
    auto err = plan(cmd.err, false);
    if (!err) return std::move(err).take_error();

    // Everything the child needs is built before the fork: after it only async-signal-safe calls.
    std::string program = cmd.program.native();
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    // The pointers are taken only when argv_store is complete, since growing it could move the
    // strings.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The '=' must follow the name directly: PATH matches "PATH=/bin" but not "PATHS=/bin".
        auto is = [&](const std::string& k) {
            return entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=';
        };
        bool dropped = false;
        for (auto& [k, v] : cmd.env_set) dropped = dropped || is(k);
        for (auto& k : cmd.env_remove) dropped = dropped || is(k);
        for (auto& k : own_environment()) dropped = dropped || is(k);
        if (!dropped) env_store.emplace_back(entry);
    }
    // Added after the filtering, so a name given here is set even if it is also in env_remove or
    // own_environment().
    for (auto& [k, v] : cmd.env_set) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    // Tells exec success from failure: a successful exec closes the write end and the parent reads
    // end of file, while a failure sends errno as one int.
    if (::pipe2(report, O_CLOEXEC) != 0) return common::err(os_error());
    Fd report_r(report[0]), report_w(report[1]);
    pid_t parent = ::getpid();

    // vfork: the child borrows our memory until it execs, instead of copying the page tables of a
    // large process with many threads only to drop them. The child therefore only makes system
    // calls, and no handler of ours may run in it: every signal stays blocked until its handlers
    // are back to the defaults.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const int report_fd = report_w.fd;
    const int sources[3] = {in->child.fd, out->child.fd, err->child.fd};
    const bool die_with_parent = cmd.die_with_parent;
    pid_t pid = ::vfork();
    if (pid == 0) {
        auto fail = [report_fd](int code) {
            int e = code;
            ssize_t ignored = ::write(report_fd, &e, sizeof e);
            (void)ignored;
            ::_exit(127);
        };
        // Ignored signals stay ignored across the exec. The child shares our memory but has its
        // own table of handlers, so this leaves ours alone.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
        }
        ::setpgid(0, 0);  // its own process group: terminal signals meant for us never reach it
        if (die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
            // The death signal covers only a parent that dies after prctl; one that died earlier
            // shows as a changed parent id.
            if (::getppid() != parent) ::_exit(127);
        }
        // A signal mask survives exec, so without this the new program would start with its
        // signals blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A copy made by dup2 does not inherit close-on-exec, so it stays open in the program
        // while the original closes.
        for (int i = 0; i < 3; ++i)
            if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) fail(errno);
        ::execve(argv[0], argv.data(), envp.data());
        fail(errno);
    }
    // Kept before further calls can change errno.
    const int spawn_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return common::err(os_error(spawn_errno));
    // Our own write end must be closed first, or the read below would never see end of file.
    report_w.reset();
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    // A whole int means the child failed before or at exec. It is reaped here because no Child
    // will exist to do it.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return common::err(os_error(child_errno));
    }

    auto impl = std::make_unique<Child::Impl>();
    impl->pid = pid;
    impl->kill_on_drop = cmd.kill_on_drop;
    // release() hands our pipe ends to the streams. The child's ends close here when the plans go
    // out of scope, so a reader sees end of file once the child's side is closed.
    if (out->parent.fd >= 0) impl->out.emplace(out->parent.release());
    if (err->parent.fd >= 0) impl->err.emplace(err->parent.release());
    if (in->parent.fd >= 0) impl->in.emplace(in->parent.release());
    return Child(std::move(impl));
}

void set_own_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    own_environment().push_back(name);
}

// Replaces whatever cmd says about stdout and stderr, but leaves stdin as given. An early return
// drops the Child, which ends the process if kill_on_drop is set.
common::Result<Output> run_capture(Command cmd) {
    cmd.out = Stdio::pipe();
    cmd.err = Stdio::pipe();
    auto child = spawn(cmd);
    if (!child) return std::move(child).take_error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Both pipes are drained together so a chatty child never blocks on a full pipe.
    Output result;
    std::string* sinks[2] = {&result.out, &result.err};
    pollfd fds[2] = {{static_cast<int>(out->native_handle()), POLLIN, 0},
                     {static_cast<int>(err->native_handle()), POLLIN, 0}};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return common::err(os_error());
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors count as well as data, since only read() tells end of file from
            // remaining output.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return common::err(os_error());
            if (n == 0) {
                // poll() skips negative descriptors; the descriptor itself is still closed by its
                // stream.
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Reached when both pipes have ended, so the output is complete. A grandchild that keeps a
    // pipe open delays this.
    auto status = child->wait();
    if (!status) return std::move(status).take_error();
    result.status = *status;
    return result;
}

// Zero and negative numbers would make kill() address process groups, with 0 meaning our own, so
// they are refused.
bool kill_process(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

bool ask_process_to_end(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

bool ending_can_be_asked() { return true; }

}  // namespace platform
