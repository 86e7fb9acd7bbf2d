/*
 * Builds a real remote host on this machine: an sshd on a loopback port that lets in one test
 * account, whose libvirt session lives in a temporary folder. The first call to get() sets it up
 * and later calls share the result, whether a host or a reason to skip. Domains, volumes and the
 * pool are managed by running virsh over ssh, so these calls work only while sshd is up. For that
 * reason stop() clears the domains first, then ends sshd and the libvirt daemons, and removes the
 * folder last.
 */
#include "remote/remote_host_fixture.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/support.hpp"

namespace remote_testing {
namespace {

// Filled only when set-up fails, with the first thing found wrong.
std::string g_skip;
RemoteHost* g_host = nullptr;
// Kept apart from g_host so that a failed set-up, which leaves that null, is not tried again by
// every test.
bool g_tried = false;

// Runs a program directly, without a shell; the first element is the program, so the list must not
// be empty. If it cannot be run, the reason goes into err and -1 into the status, so callers
// handle one kind of result.
platform::Output run(std::vector<std::string> args) {
    platform::Command c;
    c.program = args.front();
    c.args.assign(args.begin() + 1, args.end());
    c.out = c.err = platform::Stdio::pipe();
    auto r = platform::run_capture(std::move(c));
    if (!r) return platform::Output{{-1, false}, "", r.error()};
    return *r;
}

// Gives an empty string for a file that cannot be opened. Callers count on that for processes that
// have just ended and for pid files that were never written.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read(e.path() / "stat");
        // The program name stands in parentheses and may itself hold blanks or a ')', so the last
        // one is sought. In "12 (a) b) S 7" the text two characters after it is "S 7": state S,
        // parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

// Goes through the children before killing the parent: once it is dead they get another parent and
// could no longer be found from this pid.
void kill_tree(pid_t pid) {
    for (auto c : children_of(pid)) kill_tree(c);
    ::kill(pid, SIGKILL);
}

}  // namespace

std::string RemoteHost::skip_reason() { return g_skip; }

RemoteHost* RemoteHost::get() {
    if (!g_tried) {
        g_tried = true;
        auto* h = new RemoteHost();
        if (h->set_up(g_skip)) {
            g_host = h;
            std::atexit([] { g_host->stop(); });
        } else {
            // Clears up whatever a failed set-up had made; stop() copes with a missing sshd or
            // folder.
            h->stop();
        }
    }
    return g_host;
}

// Gives up at the first thing missing and puts the reason in `why`. Programs, root and the account
// are checked before anything is created.
bool RemoteHost::set_up(std::string& why) {
    for (const char* p : {"/usr/sbin/sshd", "/usr/sbin/libvirtd", "/usr/bin/virt-ssh-helper", "/usr/bin/virsh",
                          "/usr/lib/grub-rescue/grub-rescue-cdrom.iso"})
        if (!std::filesystem::exists(p)) {
            why = std::string(p) + " is missing (scripts/setup installs it)";
            return false;
        }
    if (::geteuid() != 0) {
        why = "the test sshd serves another account, which needs root";
        return false;
    }
    struct passwd* pw = ::getpwnam(ACCOUNT);
    if (!pw) {
        why = std::string("the test account ") + ACCOUNT + " is missing (scripts/setup makes it)";
        return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. It makes the
    // folder for its owner alone, hence the wider mode set afterwards, which lets the test account
    // in.
    char tmpl[] = "/tmp/vandry-rh-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why = "no temporary folder";
        return false;
    }
    dir_ = tmpl;
    ::chmod(tmpl, 0755);
    for (const char* sub : {"run", "config", "cache", "data", "images", "pool"}) {
        auto p = dir_ / sub;
        std::filesystem::create_directory(p);
        ::chown(p.c_str(), uid_, gid_);
        ::chmod(p.c_str(), 0700);
    }
    ::chmod((dir_ / "images").c_str(), 0755);
    user_key_ = dir_ / "user_key";
    if (!run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()})
             .status.success() ||
        !run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user_key_.string()}).status.success()) {
        why = "ssh-keygen failed";
        return false;
    }
    std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    ::chmod((dir_ / "authorized_keys").c_str(), 0644);
    // The ACPI guest's files, readable by the account that runs its QEMU.
    const std::filesystem::path guest = std::filesystem::path(VANDRY_SOURCE_DIR) / "third_party/acpi-guest";
    // These files are optional: without them set-up still succeeds.
    for (const char* f : {"vmlinuz", "initrd.gz"})
        if (std::filesystem::exists(guest / f)) {
            std::filesystem::copy_file(guest / f, dir_ / "images" / f);
            ::chmod((dir_ / "images" / f).c_str(), 0644);
        }
    port_ = testing_support::free_port();
    const auto d = dir_.string();
    // Only the test account may log in, and only with the key made above. StrictModes is off so
    // that sshd does not turn the key file down over the owner or mode of the folders around it.
    testing_support::write_text(
        dir_ / "sshd_config",
        "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile " + d +
            "/sshd.pid\nAuthorizedKeysFile " + d +
            "/authorized_keys\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPermitRootLogin no\nAllowUsers " + ACCOUNT +
            "\nMaxStartups 50\nMaxSessions 50\n"
            // The account's libvirt session lives in the test's own folders, not in a home.
            "SetEnv HOME=" + d + "/data XDG_RUNTIME_DIR=" + d + "/run XDG_CONFIG_HOME=" + d +
            "/config XDG_CACHE_HOME=" + d + "/cache XDG_DATA_HOME=" + d + "/data\n");
    // sshd's fixed privilege-separation folder; Debian's service makes it the same way.
    std::filesystem::create_directories("/run/sshd");
    start_sshd();
    // The sign of success is a failure: once this process can no longer listen on the port, sshd
    // holds it.
    if (!testing_support::eventually([&] { return !testing_support::listen_on_loopback(port_).has_value(); },
                                     std::chrono::seconds(5))) {
        why = "the test sshd did not start: " + read(dir_ / "sshd.log");
        return false;
    }
    bool ok = false;
    // One harmless command tries the whole chain: key, login, environment and the session daemon.
    auto out = virsh("uri", &ok);
    if (!ok) {
        why = "libvirt's session daemon could not be reached through the test sshd: " + out;
        return false;
    }
    // The pool Copy to Host sends disks into.
    ::chmod((dir_ / "pool").c_str(), 0755);
    virsh("pool-define-as default dir --target " + (dir_ / "pool").string());
    virsh("pool-start default");
    return true;
}

void RemoteHost::start_sshd() {
    platform::Command c;
    c.program = "/usr/sbin/sshd";
    // -D keeps sshd in the foreground, so the child held here is the server itself and kill_sshd()
    // can find its tree. The -E log is what set_up() quotes when the port never opens.
    c.args = {"-D", "-f", (dir_ / "sshd_config").string(), "-E", (dir_ / "sshd.log").string()};
    c.die_with_parent = true;
    auto child = platform::spawn(c);
    if (child) sshd_ = std::move(*child);
}

void RemoteHost::kill_sshd() {
    if (!sshd_) return;
    // Each connection is served by child processes of sshd, so killing the listener alone would
    // leave open connections alive. Emptying the handle afterwards makes a second call harmless
    // and lets start_sshd() run again.
    kill_tree(static_cast<pid_t>(sshd_->id()));
    (void)sshd_->wait();
    sshd_.reset();
}

// Writes the host key as a known_hosts line, with the port in the bracketed form; the comment at
// the end of the .pub file is dropped.
std::string RemoteHost::host_key_line() const {
    auto pub = read(dir_ / "host_key.pub");
    std::istringstream in(pub);
    std::string type, blob;
    in >> type >> blob;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + blob + "\n";
}

remote::HostEntry RemoteHost::entry() const {
    remote::HostEntry e;
    e.user = ACCOUNT;
    e.host = "127.0.0.1";
    e.port = port_;
    e.key_file = user_key_;
    e.daemon = remote::Daemon::Session;
    return e;
}

// The arguments become part of a command line read by the account's shell, so the caller must
// quote for it. ssh passes on the exit status of the remote command, so `ok` covers both the
// connection and virsh. Host keys are neither checked nor kept here, which leaves the known hosts
// of the tests alone.
std::string RemoteHost::virsh(const std::string& args, bool* ok) {
    auto r = run({"/usr/bin/ssh", "-F", "none", "-i", user_key_.string(), "-o", "BatchMode=yes", "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
                  std::to_string(port_), std::string(ACCOUNT) + "@127.0.0.1", "virsh -q -c qemu:///session " + args});
    if (ok) *ok = r.status.success();
    return r.out + r.err;
}

// Makes a new empty disk and defines the domain without starting it. The name goes as it is into a
// file name, the XML and a shell command, so it must be one plain word.
void RemoteHost::define_domain(const std::string& name, bool acpi_guest) {
    const auto images = dir_ / "images";
    const auto disk = images / (name + ".qcow2");
    std::filesystem::remove(disk);
    run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", disk.string(), "64M"});
    ::chown(disk.c_str(), uid_, gid_);
    // The ACPI guest boots its kernel directly and gets 256 MiB; the other kind boots the rescue
    // CD with 64 MiB.
    std::string os = acpi_guest ? "<kernel>" + (images / "vmlinuz").string() + "</kernel><initrd>" +
                                      (images / "initrd.gz").string() + "</initrd><cmdline>console=ttyS0 quiet</cmdline>"
                                : "<boot dev='cdrom'/>";
    std::string xml = "<domain type='qemu'><name>" + name +
                      "</name><memory unit='MiB'>" + (acpi_guest ? "256" : "64") +
                      "</memory><vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type>" + os +
                      "</os><features><acpi/></features><devices>"
                      "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                      disk.string() + "'/><target dev='vda' bus='virtio'/></disk>" +
                      (acpi_guest ? std::string()
                                  : "<disk type='file' device='cdrom'><source "
                                    "file='/usr/lib/grub-rescue/grub-rescue-cdrom.iso'/><target dev='hdc' "
                                    "bus='ide'/><readonly/></disk>") +
                      "<graphics type='spice' autoport='yes' listen='127.0.0.1' passwd='not-the-console-password'/><video><model type='qxl'/></video>"
                      "</devices></domain>";
    auto file = images / (name + ".xml");
    testing_support::write_text(file, xml);
    ::chmod(file.c_str(), 0644);
    virsh("define " + file.string());
}

void RemoteHost::undefine_all() {
    auto names = virsh("list --all --name");
    std::istringstream in(names);
    std::string n;
    while (in >> n) {
        // Stopped first, because undefining a running domain leaves it running. Libvirt also
        // refuses to undefine a domain that has snapshots unless their metadata goes with it.
        virsh("destroy " + n);
        virsh("undefine --snapshots-metadata --nvram " + n);
    }
    auto vols = virsh("vol-list default");
    std::istringstream vin(vols);
    std::string line;
    while (std::getline(vin, line)) {
        std::istringstream w(line);
        std::string vol;
        w >> vol;
        // The first word of a row is the volume name; blank rows, the heading and the dashed rule
        // under it are passed over.
        if (!vol.empty() && vol != "Name" && vol[0] != '-') virsh("vol-delete --pool default " + vol);
    }
}

int RemoteHost::ssh_connections() const {
    // Both ends of a loopback connection are on this machine, so the filter on the source port
    // keeps the server's end and counts each connection once.
    auto r = run({"/usr/bin/ss", "-Htn", "state", "established", "( sport = :" + std::to_string(port_) + " )"});
    int n = 0;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) ++n;
    return n;
}

void RemoteHost::stop() {
    if (sshd_) {
        undefine_all();
        kill_sshd();
    }
    // The session daemon outlives the connections that spawned it; it is this test's alone.
    for (const char* daemon : {"run/libvirt/libvirtd.pid", "run/libvirt/virtlogd.pid"}) {
        auto pid_text = read(dir_ / daemon);
        if (pid_text.empty()) continue;
        pid_t pid = std::atoi(pid_text.c_str());
        // Unreadable text gives pid 0, and signalling 0 would hit this process's own group, hence
        // the test for more than 1. A process that has ended but was not yet collected still
        // answers signal 0, so the wait also accepts state Z in its stat file.
        if (pid > 1 && ::kill(pid, SIGTERM) == 0)
            testing_support::eventually([&] { return ::kill(pid, 0) != 0 || read("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos; },
                                        std::chrono::seconds(5));
    }
    if (!dir_.empty()) {
        // With an error code the removal does not throw, which matters because this also runs from
        // the exit handler.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace remote_testing
