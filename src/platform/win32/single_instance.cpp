// A lock file opened without sharing, closed by the system with its process; a named pipe named
// after the folder beside it (Winsock's AF_UNIX is not everywhere, Wine among the places).
#include "platform/single_instance.hpp"

#include <cwctype>

#include "platform/win32/win.hpp"

namespace platform {
namespace {

constexpr const wchar_t* LOCK_FILE = L"instance.lock";
// A request is a few bytes written at once: a sender slower than this is dropped, so that one
// stuck sender never keeps the others out for long.
constexpr DWORD REQUEST_MS = 2000;

// Pipes live in one namespace for the whole machine: the name carries the folder, which is the
// user's own, so two accounts or two private folders never meet.
std::wstring pipe_name(const std::filesystem::path& dir) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the case-folded path
    for (wchar_t c : dir.native()) {
        h ^= static_cast<std::uint64_t>(std::towlower(c));
        h *= 1099511628211ull;
    }
    wchar_t hex[17];
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
    hex[16] = 0;
    return std::wstring(L"\\\\.\\pipe\\vandry-instance-") + hex;
}

// One overlapped read or write that gives up at the time limit or when `stop` is set. 0 when
// done, else the error: WAIT_TIMEOUT, ERROR_OPERATION_ABORTED on stop, or the system's.
DWORD overlapped_io(HANDLE h, bool write, char* buf, DWORD len, HANDLE event, HANDLE stop, DWORD ms, DWORD* done) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    BOOL ok = write ? ::WriteFile(h, buf, len, nullptr, &ov) : ::ReadFile(h, buf, len, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
    HANDLE waits[2] = {event, stop};
    DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms);
    if (woke != WAIT_OBJECT_0) {
        ::CancelIo(h);
        ::GetOverlappedResult(h, &ov, done, TRUE);  // the buffer stays in use until the cancel lands
        return woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    }
    if (!::GetOverlappedResult(h, &ov, done, FALSE)) return ::GetLastError();
    return 0;
}

}  // namespace

common::Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& dir) {
    // No sharing at all: a second opener fails until the holder's handle closes, with its process.
    HANDLE h = ::CreateFileW(win::wpath(dir / LOCK_FILE), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return std::optional<InstanceLock>();
        return common::err(win::os_error(e));
    }
    return std::optional<InstanceLock>(InstanceLock(reinterpret_cast<std::intptr_t>(h)));
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

struct InstanceInbox::State {
    win::Handle pipe;
    win::Handle io_event;
    win::Handle stop;  // set by close(); ends every wait
};

InstanceInbox::InstanceInbox(std::unique_ptr<State> s) : s_(std::move(s)) {}
InstanceInbox::InstanceInbox(InstanceInbox&&) noexcept = default;
InstanceInbox& InstanceInbox::operator=(InstanceInbox&&) noexcept = default;
InstanceInbox::~InstanceInbox() = default;

common::Result<InstanceInbox> InstanceInbox::open(const std::filesystem::path& dir) {
    auto s = std::make_unique<State>();
    s->io_event = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    s->stop = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s->io_event || !s->stop) return common::err(win::os_error());
    // The first instance of the name, or nothing: a pipe someone else made first is not ours. The
    // default security lets only this account, the system and administrators write to it.
    s->pipe = win::Handle(::CreateNamedPipeW(
        pipe_name(dir).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 4096, 0, nullptr));
    if (!s->pipe) return common::err(win::os_error());
    return InstanceInbox(std::move(s));
}

common::Result<std::string> InstanceInbox::next(std::size_t max, const Answer& answer) {
    HANDLE pipe = s_->pipe.get();
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = s_->io_event.get();
        ::ResetEvent(ov.hEvent);
        if (!::ConnectNamedPipe(pipe, &ov)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_IO_PENDING) {
                HANDLE waits[2] = {ov.hEvent, s_->stop.get()};
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    ::CancelIo(pipe);
                    DWORD ignored = 0;
                    ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
                    return common::err("the inbox is closed");
                }
                DWORD ignored = 0;
                if (!::GetOverlappedResult(pipe, &ov, &ignored, FALSE)) {
                    ::DisconnectNamedPipe(pipe);
                    continue;
                }
            } else if (e != ERROR_PIPE_CONNECTED) {
                return common::err(win::os_error(e));
            }
        }
        if (::WaitForSingleObject(s_->stop.get(), 0) == WAIT_OBJECT_0) return common::err("the inbox is closed");

        std::optional<std::string> line;
        std::string got;
        char buf[256];
        DWORD deadline = ::GetTickCount() + REQUEST_MS;
        while (got.size() <= max) {
            DWORD left = deadline - ::GetTickCount();
            if (static_cast<LONG>(left) <= 0) break;
            DWORD n = 0;
            if (overlapped_io(pipe, false, buf, sizeof buf, ov.hEvent, s_->stop.get(), left, &n) != 0 || n == 0) break;
            got.append(buf, n);
            if (auto end = got.find('\n'); end != std::string::npos) {
                if (end <= max && end + 1 == got.size()) line = got.substr(0, end);
                break;
            }
        }
        if (line) {
            auto out = answer_line(answer, *line) + "\n";
            DWORD n = 0;
            if (overlapped_io(pipe, true, out.data(), static_cast<DWORD>(out.size()), ov.hEvent, s_->stop.get(),
                              REQUEST_MS, &n) == 0) {
                // Disconnecting throws away what the caller has not read yet: wait for it to hang up.
                (void)overlapped_io(pipe, false, buf, sizeof buf, ov.hEvent, s_->stop.get(), REQUEST_MS, &n);
            }
        }
        ::DisconnectNamedPipe(pipe);
        if (line) return std::move(*line);
    }
}

void InstanceInbox::close() {
    if (s_) ::SetEvent(s_->stop.get());
}

common::Result<std::string> send_to_instance(const std::filesystem::path& dir, std::string_view line,
                                             std::chrono::milliseconds timeout) {
    auto name = pipe_name(dir);
    auto ms = static_cast<DWORD>(timeout.count());
    win::Handle pipe;
    for (int attempt = 0; attempt < 2 && !pipe; ++attempt) {
        pipe = win::Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe) break;
        DWORD e = ::GetLastError();
        if (e != ERROR_PIPE_BUSY || attempt > 0) return common::err(win::os_error(e));
        ::WaitNamedPipeW(name.c_str(), ms);  // another caller is being answered
    }
    // Windows gives the foreground only to the program the user is dealing with, which is this
    // one: it passes the right on, so the running copy can bring its window to the front.
    ULONG server = 0;
    if (::GetNamedPipeServerProcessId(pipe.get(), &server)) ::AllowSetForegroundWindow(server);
    win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return common::err(win::os_error());
    std::string out(line);
    for (std::size_t sent = 0; sent < out.size();) {
        DWORD n = 0;
        DWORD e = overlapped_io(pipe.get(), true, out.data() + sent, static_cast<DWORD>(out.size() - sent), event.get(),
                                nullptr, ms, &n);
        if (e != 0) return common::err(win::os_error(e));
        sent += n;
    }
    std::string answer;
    char buf[256];
    while (answer.find('\n') == std::string::npos && answer.size() <= MAX_ANSWER) {
        DWORD n = 0;
        DWORD e = overlapped_io(pipe.get(), false, buf, sizeof buf, event.get(), nullptr, ms, &n);
        if (e == ERROR_BROKEN_PIPE || (e == 0 && n == 0)) break;
        if (e != 0) return common::err(win::os_error(e));
        answer.append(buf, n);
    }
    return answer_from_wire(answer);
}

}  // namespace platform
