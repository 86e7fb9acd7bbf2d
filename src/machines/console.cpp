#include "machines/console.hpp"

#include <atomic>
#include <system_error>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "machines/registry.hpp"
#include "machines/ticket.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace machines {
namespace {

// QEMU stops admitting new connections with a ticket this long after it was set; the viewer
// started right after connects well within it.
constexpr std::uint32_t TICKET_LIFETIME_SECONDS = 120;
// The viewer reads its connection file at start-up; the ticket should not lie around longer.
constexpr auto CONNECTION_FILE_LIFETIME = std::chrono::seconds(10);
constexpr std::chrono::milliseconds DEFAULT_KEEPALIVE_PERIOD{25'000};

constexpr std::chrono::milliseconds DEFAULT_CONNECT_LIMIT{10'000};
constexpr auto CONNECT_POLL = std::chrono::milliseconds(200);

std::atomic<std::int64_t> g_keepalive_ms{DEFAULT_KEEPALIVE_PERIOD.count()};
std::atomic<std::int64_t> g_connect_limit_ms{DEFAULT_CONNECT_LIMIT.count()};

std::string viewer_name() { return tools::file_name(tools::Tool::RemoteViewer); }

bool something_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Dropping the handle reaps the process, so the old viewer is gone once this returns.
void close_previous_viewer(VmShared& vm) {
    if (auto old = vm.viewer.take()) (void)old->terminate();
}

std::string diagnose_no_monitor(VmShared& vm, const std::string& name, const std::string& qmp_error) {
    auto not_on_record = [&] {
        return common::fill(
            "could not set a SPICE password for the console, and none is on record for this VM (it was started by an "
            "earlier run of this app). QMP said: {}",
            qmp_error);
    };
    auto pid = vm.adopted_pid.get();
    if (!pid) return not_on_record();
    auto support = console_support(*pid);
    if (!support.spice)
        return common::fill(
            "{} is running with no SPICE display, so it has no console to open. Whatever started it did not ask for "
            "one. Stop it and start it from here to get a console.",
            name);
    if (!support.qmp)
        return common::fill(
            "{} has a SPICE display but no QMP monitor, so this app cannot set a console password for it. Stop it and "
            "start it from here.",
            name);
    return not_on_record();
}

// The password QEMU last accepted, or why there is none; the ticket lock is held throughout.
common::Result<std::string> recorded_ticket(VmShared& vm, const std::string& name, const std::string& qmp_error) {
    auto recorded = vm.spice_ticket.lock();
    if (*recorded) return **recorded;
    return common::err(diagnose_no_monitor(vm, name, qmp_error));
}

struct TicketInUse {
    std::string ticket;
    bool monitor_answered = false;  // false: the ticket on record, the monitor could not set a new one
};

tasks::Task<common::Result<TicketInUse>> ticket_in_use(VmShared* vm, std::string name, std::filesystem::path socket) {
    auto fresh = mint_spice_ticket();
    // Tasks are built before they are awaited: GCC 12 destroys temporaries inside a co_await twice.
    auto setting = vm_qmp::set_spice_ticket(socket, fresh, TICKET_LIFETIME_SECONDS);
    auto set = co_await std::move(setting);
    if (!set) {
        auto recorded = recorded_ticket(*vm, name, set.error());
        if (!recorded) co_return std::move(recorded).take_error();
        co_return TicketInUse{std::move(*recorded), false};
    }
    vm->spice_ticket.set(fresh);
    co_return TicketInUse{std::move(fresh), true};
}

// The runtime folder is normally there and locked down already (QEMU's sockets live in it).
common::Result<std::filesystem::path> connection_file_dir() {
    auto dir = vm_profile::qmp_runtime_dir();
    if (something_at(dir)) return dir;
    auto made = platform::create_private_dir(dir);
    if (!made) return std::move(made).take_error();
    if (!made->ok()) return common::err(made->message);
    return dir;
}

// On failure the file is gone again: a ticket never stays in a file that others might read.
common::Result<std::filesystem::path> write_connection_file(const std::string& name, std::uint16_t port,
                                                            const std::string& ticket) {
    auto dir = connection_file_dir();
    if (!dir) return common::err(common::fill("could not write viewer config: {}", dir.error()));
    auto file = *dir / common::path_from_utf8(common::fill("vandry-{}.vv", name));
    auto content = common::fill("[virt-viewer]\ntype=spice\nhost=localhost\nport={}\npassword={}\n", port, ticket);
    if (auto written = platform::write_private_file(file, content); !written)
        return common::err(common::fill("could not write viewer config: {}", written.error()));
    auto locked = platform::lock_down_file(file);
    if (locked.ok()) return file;
    platform::remove_file_quietly(file);
    if (locked.kind == platform::LockDown::Kind::CouldNotRun)
        return common::err(common::fill("could not run icacls on viewer config file: {}", locked.message));
    return common::err(common::fill(
        "could not lock down viewer config file {} -- refusing to open a viewer with an unprotected ticket file. "
        "icacls said: {}",
        common::path_text(file), common::trim(locked.message)));
}

// A later console writes the same file name; its file is left for its own clean-up.
tasks::Task<void> delete_later(std::filesystem::path file, std::optional<platform::FileSignature> written) {
    co_await tasks::sleep_for(CONNECTION_FILE_LIFETIME);
    if (platform::file_signature(file) == written) platform::remove_file_quietly(file);
}

common::Result<platform::Child> start_viewer(const std::filesystem::path& viewer, const std::filesystem::path& file) {
    platform::Command cmd;
    cmd.program = viewer;
    cmd.args = {common::path_text(file)};
    cmd.in = cmd.out = cmd.err = platform::Stdio::inherit();
    cmd.no_window = false;
    cmd.kill_on_drop = true;
    auto child = platform::spawn(cmd);
    if (!child) return common::err(common::fill("could not start {}: {}", viewer_name(), child.error()));
    return child;
}

bool viewer_alive(VmShared& vm) {
    auto viewer = vm.viewer.lock();
    if (!*viewer) return false;
    auto exited = (*viewer)->try_wait();
    return exited.ok() && !exited->has_value();
}

// The viewer counts as open once QEMU lists a SPICE client: a viewer that cannot reach the display
// (QEMU not listening yet, another port) stays up showing its own error, so its running says nothing.
tasks::Task<common::Result<void>> wait_until_connected(VmShared& vm, const vm_profile::VmProfile& profile,
                                                       std::filesystem::path socket, std::uint64_t generation) {
    const std::chrono::milliseconds limit{g_connect_limit_ms.load()};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last_error;
    for (;;) {
        // A later open or a shut-down took the viewer over; what it does is no longer this open's.
        if (vm.viewer_generation.load() != generation)
            co_return common::err("the viewer was closed or replaced before it connected");
        if (!viewer_alive(vm))
            co_return common::err(
                common::fill("{} closed before it connected to {}'s display", viewer_name(), profile.name));
        auto asking = vm_qmp::spice_clients(socket);
        auto clients = co_await std::move(asking);
        if (clients && *clients > 0) co_return common::success();
        if (!clients) last_error = clients.error();
        if (std::chrono::steady_clock::now() >= deadline) break;
        co_await tasks::sleep_for(CONNECT_POLL);
    }
    if (vm.viewer_generation.load() == generation) close_previous_viewer(vm);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (!last_error.empty())
        co_return common::err(common::fill("could not confirm that the viewer connected to {}'s display within {}s, "
                                           "so it was closed. QMP said: {}",
                                           profile.name, seconds, last_error));
    co_return common::err(common::fill("the viewer could not connect to {}'s display at localhost:{} within {}s "
                                       "(QEMU lists no SPICE client), so it was closed",
                                       profile.name, profile.spice_port, seconds));
}

tasks::Task<void> keepalive(std::string name, std::filesystem::path socket, std::uint64_t generation,
                              std::chrono::milliseconds period) {
    auto& vm = shared_for(name);
    for (;;) {
        co_await tasks::sleep_for(period);
        if (vm.viewer_generation.load() != generation) co_return;
        if (!viewer_alive(vm)) co_return;
        auto waking = vm_qmp::wake_display(socket);
        auto woke = co_await std::move(waking);
        if (!woke) co_return;
    }
}

}  // namespace

tasks::Task<common::Outcome> open_or_reopen_viewer(vm_profile::VmProfile profile) {
    auto viewer = tools::path(tools::Tool::RemoteViewer);
    if (!something_at(viewer)) co_return common::err(common::fill("{} not found at {}", viewer_name(), common::path_text(viewer)));

    auto& vm = shared_for(profile.name);
    auto generation = ++vm.viewer_generation;
    close_previous_viewer(vm);

    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) co_return common::err(socket.error());
    auto choosing = ticket_in_use(&vm, profile.name, *socket);
    auto ticket = co_await std::move(choosing);
    if (!ticket) co_return common::err(ticket.error());
    // Only a courtesy to a sleeping guest: the console opens whether or not it worked.
    auto waking = vm_qmp::wake_display(*socket);
    auto woke = co_await std::move(waking);
    (void)woke;

    auto file = write_connection_file(profile.name, profile.spice_port, ticket->ticket);
    if (!file) co_return common::err(file.error());
    tasks::spawn(delete_later(*file, platform::file_signature(*file)));

    auto child = start_viewer(viewer, *file);
    if (!child) co_return common::err(child.error());
    vm.viewer.set(std::move(*child));
    vm.viewer_opened = true;
    // Without a monitor nobody can say whether the viewer got in; the text says so.
    if (!ticket->monitor_answered) {
        spawn_viewer_keepalive(profile.name, *socket, generation);
        co_return std::string("Viewer opened — the monitor cannot be reached, so whether it connected is not known");
    }
    auto connecting = wait_until_connected(vm, profile, *socket, generation);
    if (auto connected = co_await std::move(connecting); !connected) co_return common::err(connected.error());
    spawn_viewer_keepalive(profile.name, *socket, generation);
    co_return std::string("Viewer opened");
}

bool viewer_running(const std::string& name) { return viewer_alive(shared_for(name)); }

void spawn_viewer_keepalive(std::string name, std::filesystem::path socket, std::uint64_t generation) {
    std::chrono::milliseconds period{g_keepalive_ms.load()};
    tasks::spawn(keepalive(std::move(name), std::move(socket), generation, period));
}

ConsoleSupport console_support(platform::Pid pid) {
    platform::ProcessTable table;
    if (!table.refresh_one(pid)) return {};
    const auto* info = table.find(pid);
    if (!info) return {};
    ConsoleSupport support;
    for (const auto& arg : info->args) {
        auto text = common::utf8_lossy(arg);
        support.spice = support.spice || text == "-spice";
        support.qmp = support.qmp || text == "-qmp";
    }
    return support;
}

namespace testing {
void set_keepalive_period(std::optional<std::chrono::milliseconds> period) {
    g_keepalive_ms.store(period.value_or(DEFAULT_KEEPALIVE_PERIOD).count());
}
void set_connect_limit(std::optional<std::chrono::milliseconds> limit) {
    g_connect_limit_ms.store(limit.value_or(DEFAULT_CONNECT_LIMIT).count());
}
}  // namespace testing

}  // namespace machines
