/*
 * Reaches a remote host by running the OpenSSH tools as child processes. check_host_key() scans
 * the host's keys and compares them with known_hosts, and trust_host_key() stores the offered
 * lines. Master::start() then keeps one ssh running that owns a control socket; as it checks keys
 * strictly and cannot ask, the key has to be stored before. Later requests are short ssh clients
 * that talk to this process over the socket, and libvirt_uri() writes a script that sends
 * libvirt's traffic the same way. Stopping the master ends the connection and removes its files.
 */
#include "remote/ssh.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"
#include "platform/socket.hpp"
#include "vm_profile/locations.hpp"

namespace remote {
namespace {

// Control sockets need room for the 17 characters ssh appends while it makes one.
constexpr std::size_t MAX_CONTROL_PATH = 104 - 17;

// The same text gives the same number in every run, which control_socket_path() needs to find a
// leftover socket again. Bytes are taken as unsigned so that non-ASCII text does not depend on the
// sign of char, and the multiplication wraps by design of unsigned types.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Writes the low 32 bits from the right and drops the rest: 0x1a2b becomes "00001a2b". The fixed
// width keeps file names at a known length.
std::string hex8(std::uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
    return s;
}

// A file that is missing or cannot be opened gives an empty text, not an error; start() has a
// message ready for that case.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

common::Result<platform::Output> run(std::vector<std::string> args, std::filesystem::path program) {
    platform::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.out = cmd.err = platform::Stdio::pipe();
    // The agent is the user's; the display is not ours to offer a password prompt on.
    cmd.env_remove = {"SSH_ASKPASS", "DISPLAY"};
    return platform::run_capture(std::move(cmd));
}

// The host name is left out on purpose of the comparison: known_hosts may hold it hashed, while
// type and key text are the same in both sources.
struct KeyLine {
    std::string type, blob;
};

// "name type base64 [comment]" lines, markers and comments skipped.
std::vector<KeyLine> key_lines(const std::string& text) {
    std::vector<KeyLine> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // ssh-keygen -F puts a "# Host ... found" line before each hit, which this drops along
        // with ordinary comments.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, type, blob;
        words >> name;
        if (!name.empty() && name[0] == '@') continue;  // revoked keys and authorities are not trust
        words >> type >> blob;
        if (!type.empty() && !blob.empty()) out.push_back({type, blob});
    }
    return out;
}

// The last meaningful line of ssh's own messages.
std::string last_line(const std::string& err) {
    std::istringstream in(err);
    std::string line, last;
    while (std::getline(in, line)) {
        auto t = common::trimmed(line);
        if (!t.empty() && t.find("Warning: Permanently added") == std::string::npos) last = t;
    }
    return last;
}

}  // namespace

const SshPrograms& ssh_programs() {
    static const SshPrograms p;
    return p;
}

std::filesystem::path known_hosts_file() { return platform::user_base_dir() / ".ssh" / "known_hosts"; }

std::optional<std::filesystem::path> user_ssh_config() {
    auto p = platform::user_base_dir() / ".ssh" / "config";
    // The error_code form does not throw, so a missing or unreadable folder counts as no config
    // and connect_options() passes "-F none".
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

std::vector<std::string> connect_options(const HostEntry& e, const std::filesystem::path& known_hosts) {
    auto config = user_ssh_config();
    // ssh keeps the first value it gets for an option and reads the command line before the
    // config, so these settings beat the user's file. BatchMode makes ssh fail where it would
    // otherwise wait for a typed answer. With the global file set to /dev/null, only the given
    // known_hosts decides on the host key.
    std::vector<std::string> a = {
        "-F", config ? common::path_text(*config) : "none",
        "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "UserKnownHostsFile=" + common::path_text(known_hosts),
        "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "ConnectTimeout=10",
        "-p", std::to_string(e.port),
        "-l", e.user,
    };
    if (e.key_file) {
        // Without IdentitiesOnly ssh would also offer the agent's other keys, and a server may end
        // the login after too many of them before the chosen one is tried.
        a.insert(a.end(), {"-i", common::path_text(*e.key_file), "-o", "IdentitiesOnly=yes"});
    }
    return a;
}

HostKeyCheck check_host_key(const HostEntry& e, const std::filesystem::path& known_hosts) {
    HostKeyCheck r;
    // The "--" ends the options, so a host name that begins with a dash is not read as one.
    auto scan = run({"-T", "8", "-p", std::to_string(e.port), "-t", "ed25519,ecdsa,rsa", "--", e.host},
                    ssh_programs().keyscan);
    if (!scan) {
        r.reason = common::fill("Could not run ssh-keyscan: {}", scan.error());
        return r;
    }
    auto offered = key_lines(scan->out);
    if (offered.empty()) {
        auto why = last_line(scan->err);
        r.reason = common::fill("{} did not offer a host key{}", e.known_hosts_name(),
                                why.empty() ? std::string(" (is SSH listening there?)") : ": " + why);
        return r;
    }
    // The scanned lines name the host as known_hosts does, ready to be added.
    std::string text;
    for (const auto& k : offered) text += e.known_hosts_name() + " " + k.type + " " + k.blob + "\n";
    r.offered = text;
    auto dir = ssh_runtime_dir();
    (void)platform::create_private_dir(dir);
    // ssh-keygen reads the keys from a file here; the random part of the name keeps checks that
    // run at the same time apart.
    auto temp = dir / common::path_from_utf8("keys-" + hex8(platform::random_below(0xffffffffu)));
    if (auto w = platform::write_private_file(temp, text); w) {
        // Fingerprints are extra: if they cannot be made, the field stays as it was and the
        // comparison below still decides.
        if (auto fp = run({"-l", "-f", common::path_text(temp)}, ssh_programs().keygen); fp && fp->status.success())
            r.fingerprints = fp->out;
        platform::remove_file_quietly(temp);
    }
    std::vector<KeyLine> known;
    std::error_code ec;
    if (std::filesystem::exists(known_hosts, ec)) {
        // ssh-keygen also finds hashed host names, which a plain text search would miss. Its exit
        // status is not looked at, because finding no entry is a normal outcome and simply gives
        // no lines.
        auto found = run({"-F", e.known_hosts_name(), "-f", common::path_text(known_hosts)}, ssh_programs().keygen);
        if (found) known = key_lines(found->out);
    }
    // One common key is enough. If known_hosts holds only the RSA key and the host offers ed25519
    // and RSA, the RSA pair matches and the host is known.
    for (const auto& k : known)
        for (const auto& o : offered)
            if (k.type == o.type && k.blob == o.blob) {
                r.kind = HostKeyCheck::Kind::Known;
                return r;
            }
    if (known.empty()) {
        r.kind = HostKeyCheck::Kind::Unknown;
        return r;
    }
    // Entries for this host exist and none equals an offered key, which is different from a host
    // met for the first time.
    r.kind = HostKeyCheck::Kind::Changed;
    r.reason = common::fill(
        "The host key of {} is not the one in {}: the host was reinstalled, or someone is in the way. "
        "Vandry will not connect. If the change is expected, remove the old key with "
        "\"ssh-keygen -R '{}'\" and add the host again.",
        e.known_hosts_name(), common::path_text(known_hosts), e.known_hosts_name());
    return r;
}

common::Result<void> trust_host_key(const std::filesystem::path& known_hosts, const std::string& offered) {
    // Text without a usable key line is refused before anything is created or changed on disk.
    if (key_lines(offered).empty()) return common::err("No host key to trust");
    auto dir = known_hosts.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        auto made = platform::create_private_dir(dir);
        if (!made) return std::move(made).take_error();
    }
    // A new file is created through the private-file helper. An existing one is only appended to,
    // so the user's entries stay.
    if (!std::filesystem::exists(known_hosts, ec)) return platform::write_private_file(known_hosts, offered);
    std::ofstream out(known_hosts, std::ios::app | std::ios::binary);
    out << offered;
    // A full disk may show only when the buffer is written out, so the flush has to come before
    // the test.
    out.flush();
    if (!out) return common::err(common::fill("Could not add the key to {}", common::path_text(known_hosts)));
    return common::success();
}

std::filesystem::path ssh_runtime_dir() { return vm_profile::qmp_runtime_dir().parent_path() / "ssh"; }

common::Result<std::filesystem::path> control_socket_path(const HostEntry& e) {
    // The name is ten characters long. With the limit of 104 - 17 = 87 and one separator, the
    // folder may take 76: 76 + 1 + 10 = 87 still passes, one more is refused.
    auto p = ssh_runtime_dir() / common::path_from_utf8("h-" + hex8(fnv1a(e.id())));
    if (common::path_text(p).size() > MAX_CONTROL_PATH)
        return common::err(common::fill("The runtime folder's path is too long for an SSH control socket ({})",
                                        common::path_text(p)));
    return p;
}

common::Result<Master> Master::start(const HostEntry& e, const std::filesystem::path& known_hosts,
                                     std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    auto socket = control_socket_path(e);
    if (!socket) return std::move(socket).take_error();
    auto made = platform::create_private_dir(ssh_runtime_dir());
    if (!made) return std::move(made).take_error();
    if (!made->ok()) return common::err(made->message);
    // A socket left by an earlier run would make ssh give up multiplexing and go on alone.
    platform::remove_file_quietly(*socket);
    // ssh's messages go to a file beside the socket. A pipe would need a reader for as long as the
    // connection lasts, or ssh could block once it is full.
    auto log = *socket;
    log += ".log";
    platform::remove_file_quietly(log);
    platform::Command cmd;
    cmd.program = ssh_programs().ssh;
    // ControlPersist=no keeps ssh from moving to the background, where try_wait() and terminate()
    // would no longer reach it. Three unanswered probes at 3 s intervals end a dead connection
    // after about 9 s, and alive() then turns false.
    cmd.args = {"-M", "-S", common::path_text(*socket), "-o", "ControlPersist=no", "-o", "ServerAliveInterval=3",
                "-o", "ServerAliveCountMax=3", "-o", "ExitOnForwardFailure=no", "-N", "-T"};
    for (auto& a : connect_options(e, known_hosts)) cmd.args.push_back(a);
    cmd.args.push_back("--");
    cmd.args.push_back(e.host);
    cmd.env_remove = {"SSH_ASKPASS", "DISPLAY"};
    cmd.err = platform::Stdio::to_file(log);
    cmd.die_with_parent = true;
    auto child = platform::spawn(cmd);
    if (!child) return common::err(common::fill("Could not start ssh: {}", child.error()));
    Master m(e, *socket, log, std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Exit is checked first, so a refused login is reported at once with ssh's own words and
        // not after the full limit. A connection that is ready wins over cancelling and the
        // deadline, and even a limit of zero gets one try.
        auto exited = m.child_->try_wait();
        if (exited.ok() && exited->has_value()) {
            auto why = last_line(read_file(log));
            // With the child gone, the destructor's stop() returns at once; the log stays until
            // the next start for this host removes it.
            m.child_.reset();
            return common::err(common::fill("SSH to {} failed: {}", e.destination(),
                                            why.empty() ? std::string("ssh ended without saying why") : why));
        }
        if (m.alive()) return m;
        if (cancelled && cancelled()) {
            m.stop();
            return common::err("Cancelled");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m.stop();
            // The cast rounds down, so a limit of 1500 ms is shown as 1 s.
            return common::err(common::fill("SSH to {} did not connect within {} s", e.destination(),
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Master::~Master() { stop(); }

void Master::stop() {
    // Makes repeated calls harmless, such as an explicit stop followed by the destructor.
    if (!child_) return;
    (void)child_->terminate();
    (void)child_->wait();
    child_.reset();
    platform::remove_file_quietly(socket_);
    platform::remove_file_quietly(log_);
    // The suffix has to match the one in libvirt_uri(), or the script would be left behind.
    auto script = socket_;
    script += ".libvirt";
    platform::remove_file_quietly(script);
}

std::vector<std::string> Master::mux_args() const {
    // If the master's socket is gone, ssh would normally open a connection of its own. The proxy
    // command that fails at once prevents this, so such a client ends with an error and never logs
    // in separately.
    std::vector<std::string> a = {"-S", common::path_text(socket_), "-o", "ControlMaster=no", "-o",
                                  "ProxyCommand=/bin/false"};
    for (auto& o : connect_options(entry_, "/dev/null")) a.push_back(o);
    return a;
}

bool Master::alive() {
    if (!child_) return false;
    auto exited = child_->try_wait();
    if (!exited.ok() || exited->has_value()) return false;
    struct stat st {};
    // Until the socket exists there is nobody to ask, and this cheap test spares start() from
    // launching an ssh client at every 50 ms poll.
    if (::lstat(socket_.c_str(), &st) != 0) return false;
    auto args = mux_args();
    // The socket file alone proves little, so the master is asked through it. Control commands go
    // in front and the host last, giving "-O check -S socket ... -- host".
    args.insert(args.begin(), {"-O", "check"});
    args.insert(args.end(), {"--", entry_.host});
    auto r = run(args, ssh_programs().ssh);
    return r && r->status.success();
}

common::Result<std::uint16_t> Master::forward(const std::string& remote_host, std::uint16_t remote_port) {
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A draw of 39999 gives 59999, which still fits 16 bits.
        const auto port = static_cast<std::uint16_t>(20000 + platform::random_below(40000));
        // The port may be taken between this test and the master's bind, so a refused forward is
        // tried again with a new number. A busy port uses up one of the five attempts too.
        if (!platform::ip_port_free(platform::IpProtocol::Tcp, true, port)) continue;
        auto args = mux_args();
        args.insert(args.begin(), {"-O", "forward", "-L",
                                   common::fill("127.0.0.1:{}:{}:{}", port, remote_host, remote_port)});
        args.insert(args.end(), {"--", entry_.host});
        auto r = run(args, ssh_programs().ssh);
        // If ssh could not be run at all, another port would not help, so there is no retry.
        if (!r) return std::move(r).take_error();
        if (r->status.success()) return port;
        last = last_line(r->err);
    }
    return common::err(common::fill("Could not forward a local port through SSH: {}", last));
}

common::Result<void> Master::cancel_forward(std::uint16_t local_port, const std::string& remote_host,
                                            std::uint16_t remote_port) {
    // The master finds the forward by its full description, so the port must be the one forward()
    // returned and the target the same as then.
    auto args = mux_args();
    args.insert(args.begin(), {"-O", "cancel", "-L",
                               common::fill("127.0.0.1:{}:{}:{}", local_port, remote_host, remote_port)});
    args.insert(args.end(), {"--", entry_.host});
    auto r = run(args, ssh_programs().ssh);
    if (!r) return std::move(r).take_error();
    if (!r->status.success()) return common::err(last_line(r->err));
    return common::success();
}

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

common::Result<std::string> Master::libvirt_uri() {
    auto script = socket_;
    script += ".libvirt";
    // With exec the shell is replaced by ssh, so libvirt's pipes and signals reach ssh directly
    // with no process in between.
    std::string text = "#!/bin/sh\n# Written by Vandry: libvirt's stream to " + entry_.destination() +
                       " through the one SSH connection.\nexec " + shell_quote(common::path_text(ssh_programs().ssh));
    for (auto& a : mux_args()) text += " " + shell_quote(a);
    text += " -- " + shell_quote(entry_.host) + " virt-ssh-helper " + shell_quote(entry_.libvirt_uri()) + "\n";
    if (auto w = platform::write_private_file(script, text); !w) return std::move(w).take_error();
    // libvirt runs the script as a program, so it needs the execute bit; 0700 gives it to the
    // owner alone.
    if (::chmod(script.c_str(), 0700) != 0) return common::err("Could not make the libvirt helper script runnable");
    // The URI's own characters stay out of the path: the runtime folder is checked to be plain.
    auto path = common::path_text(script);
    // In a URI these characters separate parts or begin an escape, so a path holding one would
    // reach libvirt cut short or altered.
    for (char c : path)
        if (c == '&' || c == '?' || c == '#' || c == '%' || c == ' ')
            return common::err(common::fill("The runtime folder's path has a character libvirt URIs cannot carry: {}",
                                            path));
    // The ext transport makes libvirt start the command and speak its protocol over the command's
    // input and output. The script has to exist whenever libvirt connects, so the URI is of use
    // only until stop() deletes it.
    return (entry_.daemon == Daemon::System ? std::string("qemu+ext:///system?command=")
                                            : std::string("qemu+ext:///session?command=")) +
           path;
}

}  // namespace remote
