// [SECTION] streams, [SECTION] launch (command line, environment, standard streams, job),
// [SECTION] child
#include "platform/process.hpp"

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <thread>

#include "platform/win32/process_internal.hpp"
#include "platform/win32/win.hpp"

namespace platform {

using win::Handle;

// [SECTION] streams

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
void close_stream(std::intptr_t h) {
    if (h != -1) ::CloseHandle(as_handle(h));
}
}  // namespace

ReadStream& ReadStream::operator=(ReadStream&& o) noexcept {
    if (this != &o) {
        close_stream(h_);
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

ReadStream::~ReadStream() { close_stream(h_); }

common::Result<std::size_t> ReadStream::read(char* buf, std::size_t len) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    if (::ReadFile(as_handle(h_), buf, want, &got, nullptr)) return static_cast<std::size_t>(got);
    DWORD e = ::GetLastError();
    // The writer closed its end: that is the end of the stream, not a failure.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return common::err(win::os_error(e));
}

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
        close_stream(h_);
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

WriteStream::~WriteStream() { close_stream(h_); }

common::Result<void> WriteStream::write_all(std::string_view data) {
    while (!data.empty()) {
        DWORD put = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!::WriteFile(as_handle(h_), data.data(), want, &put, nullptr)) return common::err(win::os_error());
        data.remove_prefix(put);
    }
    return common::success();
}

// [SECTION] launch

namespace win {

// The rules the C runtime's argument parser (and CommandLineToArgvW) undo: quotes around an
// argument with blanks or quotes, backslashes doubled only where a quote follows them.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line = quote_argument(program.native());
    for (const auto& a : args) line += L" " + quote_argument(wide(a));
    return line;
}

// Suspended until it is in the job, so nothing it starts can escape the job.
DWORD creation_flags(const Command& cmd, bool into_job) {
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
    if (cmd.no_window) flags |= CREATE_NO_WINDOW;
    if (into_job) flags |= CREATE_SUSPENDED;
    return flags;
}

}  // namespace win

namespace {

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// The variables set by set_own_environment, which children do not inherit.
std::vector<std::string>& own_environment() {
    static std::vector<std::string> names;
    return names;
}

// The child's environment block, or an empty one to inherit ours unchanged. Names compare
// without regard to case, as Windows does.
std::wstring environment_block(const Command& cmd) {
    if (cmd.env_set.empty() && cmd.env_remove.empty() && own_environment().empty()) return {};
    std::vector<std::wstring> dropped;
    for (auto& [k, v] : cmd.env_set) dropped.push_back(upper(win::wide(k)));
    for (auto& k : cmd.env_remove) dropped.push_back(upper(win::wide(k)));
    for (auto& k : own_environment()) dropped.push_back(upper(win::wide(k)));
    std::vector<std::wstring> entries;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring entry(e);
            // Entries such as "=C:=C:\dir" hide their name behind a leading '='.
            auto eq = entry.find(L'=', 1);
            std::wstring name = upper(entry.substr(0, eq));
            if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (auto& [k, v] : cmd.env_set) entries.push_back(win::wide(k) + L"=" + win::wide(v));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
    std::wstring block;
    for (auto& e : entries) block += e + L'\0';
    block += L'\0';
    return block;
}

// The parent's and the child's ends of one standard stream; the child's end is inheritable.
struct StreamPlan {
    Handle parent;
    Handle child;
};

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

common::Result<StreamPlan> plan(const Stdio& s, DWORD std_id) {
    bool input = std_id == STD_INPUT_HANDLE;
    StreamPlan p;
    auto sa = inheritable();
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = INVALID_HANDLE_VALUE;
    switch (s.kind) {
        case Stdio::Kind::Inherit: {
            HANDLE ours = ::GetStdHandle(std_id);
            if (!ours || ours == INVALID_HANDLE_VALUE) return p;  // we have none to give
            if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &h, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS))
                return p;
            break;
        }
        case Stdio::Kind::Null:
            h = ::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, share, &sa, OPEN_EXISTING, 0, nullptr);
            break;
        case Stdio::Kind::File:
            // Shared, so the log can be read while the child still writes it.
            h = input ? ::CreateFileW(win::wpath(s.file), GENERIC_READ, share, &sa, OPEN_EXISTING, 0, nullptr)
                      : ::CreateFileW(win::wpath(s.file), GENERIC_WRITE, share, &sa, CREATE_ALWAYS, 0, nullptr);
            break;
        case Stdio::Kind::Pipe: {
            HANDLE r = nullptr, w = nullptr;
            if (!::CreatePipe(&r, &w, &sa, 0)) return common::err(win::os_error());
            Handle read_end(r), write_end(w);
            p.child = input ? std::move(read_end) : std::move(write_end);
            p.parent = input ? std::move(write_end) : std::move(read_end);
            ::SetHandleInformation(p.parent.get(), HANDLE_FLAG_INHERIT, 0);
            return p;
        }
    }
    if (h == INVALID_HANDLE_VALUE) return common::err(win::os_error());
    p.child = Handle(h);
    return p;
}

// Only the three standard handles reach the child, never another inheritable handle that some
// other launch has open at the same moment.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (handles_.empty() || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        ok_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                          handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~HandleList() {
        if (initialised_) ::DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
    bool ok() const { return ok_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialised_ = false;
    bool ok_ = false;
};

// Held while inheritable handles exist, for systems that do not honour the handle list.
std::mutex g_launch_mutex;

}  // namespace

// [SECTION] child

struct Child::Impl {
    Handle process;
    DWORD pid = 0;
    bool kill_on_drop = true;
    std::optional<ReadStream> out, err;
    std::optional<WriteStream> in;
};

namespace {

ExitStatus exit_status_of(HANDLE process) {
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return {static_cast<int>(code), false};
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Exit code given to a process this program ends.
constexpr UINT KILLED = 1;

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_ || !impl_->kill_on_drop) return;
    if (!has_ended(impl_->process.get())) {
        ::TerminateProcess(impl_->process.get(), KILLED);
        ::WaitForSingleObject(impl_->process.get(), INFINITE);
    }
}

Pid Child::id() const { return impl_->pid; }

common::Result<std::optional<ExitStatus>> Child::try_wait() {
    DWORD r = ::WaitForSingleObject(impl_->process.get(), 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (r != WAIT_OBJECT_0) return common::err(win::os_error());
    return std::optional<ExitStatus>(exit_status_of(impl_->process.get()));
}

common::Result<ExitStatus> Child::wait() {
    if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) return common::err(win::os_error());
    return exit_status_of(impl_->process.get());
}

common::Result<void> Child::terminate() {
    if (has_ended(impl_->process.get())) return common::success();
    if (!::TerminateProcess(impl_->process.get(), KILLED)) {
        DWORD e = ::GetLastError();
        // It ended by itself in the meantime.
        if (has_ended(impl_->process.get())) return common::success();
        return common::err(win::os_error(e));
    }
    return common::success();
}

// A windowless process has no window to be sent WM_CLOSE and no console to be sent Ctrl+C, so
// the only way to end it is TerminateProcess.
common::Result<void> Child::ask_to_end() { return terminate(); }

void Child::release() { impl_->kill_on_drop = false; }

std::optional<ReadStream> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<ReadStream> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }
std::optional<WriteStream> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }

namespace {

std::intptr_t to_stream(Handle& h) { return reinterpret_cast<std::intptr_t>(h.release()); }

}  // namespace

void set_own_environment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(win::wide(name).c_str(), win::wide(value).c_str());
    own_environment().push_back(name);
}

common::Result<Child> spawn(const Command& cmd) {
    std::wstring line = win::command_line(cmd.program, cmd.args);
    std::wstring env = environment_block(cmd);

    std::unique_lock lock(g_launch_mutex);
    auto in = plan(cmd.in, STD_INPUT_HANDLE);
    if (!in) return std::move(in).take_error();
    auto out = plan(cmd.out, STD_OUTPUT_HANDLE);
    if (!out) return std::move(out).take_error();
    auto err = plan(cmd.err, STD_ERROR_HANDLE);
    if (!err) return std::move(err).take_error();

    std::vector<HANDLE> given;
    for (HANDLE h : {in->child.get(), out->child.get(), err->child.get()})
        if (h) given.push_back(h);
    HandleList list(given);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in->child.get();
    si.StartupInfo.hStdOutput = out->child.get();
    si.StartupInfo.hStdError = err->child.get();
    std::optional<HANDLE> job = cmd.die_with_parent ? win::kill_on_close_job() : std::nullopt;
    DWORD flags = win::creation_flags(cmd, job.has_value());
    if (list.ok()) {
        si.lpAttributeList = list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    BOOL made = ::CreateProcessW(win::wpath(cmd.program), line.data(), nullptr, nullptr, !given.empty(), flags,
                                 env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
    if (!made) return common::err(win::os_error());
    Handle thread(pi.hThread);
    in->child.reset();
    out->child.reset();
    err->child.reset();
    lock.unlock();
    if (job) {
        ::AssignProcessToJobObject(*job, pi.hProcess);  // without the job it still runs
        ::ResumeThread(thread.get());
    }

    auto impl = std::make_unique<Child::Impl>();
    impl->process = Handle(pi.hProcess);
    impl->pid = pi.dwProcessId;
    impl->kill_on_drop = cmd.kill_on_drop;
    if (out->parent) impl->out.emplace(to_stream(out->parent));
    if (err->parent) impl->err.emplace(to_stream(err->parent));
    if (in->parent) impl->in.emplace(to_stream(in->parent));
    return Child(std::move(impl));
}

common::Result<Output> run_capture(Command cmd) {
    cmd.out = Stdio::pipe();
    cmd.err = Stdio::pipe();
    auto child = spawn(cmd);
    if (!child) return std::move(child).take_error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Both pipes are drained at once so a chatty child never blocks on a full pipe.
    Output result;
    common::Result<std::string> err_text = std::string();
    std::thread err_reader([&] { err_text = read_all(*err); });
    auto out_text = read_all(*out);
    err_reader.join();
    if (!out_text) return std::move(out_text).take_error();
    if (!err_text) return std::move(err_text).take_error();
    auto status = child->wait();
    if (!status) return std::move(status).take_error();
    result.status = *status;
    result.out = std::move(*out_text);
    result.err = std::move(*err_text);
    return result;
}

bool kill_process(Pid pid) {
    if (pid == 0) return false;
    Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    // A process that has ended can linger while someone holds a handle to it.
    return h && !has_ended(h.get()) && ::TerminateProcess(h.get(), KILLED);
}

bool ask_process_to_end(Pid pid) { return kill_process(pid); }

bool ending_can_be_asked() { return false; }

}  // namespace platform
