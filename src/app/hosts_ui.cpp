// Remote hosts in the window: their nodes under INFRASTRUCTURE with their machines, the Add Host
// form, and a remote machine's page and actions rail. Every libvirt call goes to the host's own
// threads (remote::HostLink); these functions only read its latest view and post work.
//
// [SECTION] state and loading
// [SECTION] the tree
// [SECTION] Add Host
// [SECTION] the rail
// [SECTION] the page
#include <algorithm>
#include <thread>

#include "app/app.hpp"
#include "app/hosts_state.hpp"
#include "app/present.hpp"
#include "app/remote_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/disk_tool.hpp"
#include "machines/registry.hpp"
#include "remote/availability.hpp"
#include "remote/copy_to_host.hpp"
#include "remote/viewer.hpp"
#include "tasks/runtime.hpp"
#include "theme/palette.hpp"
#include "tools/tools.hpp"

namespace app {

// ---------------------------------------------------------------- [SECTION] state and loading
namespace {

// Ending a link waits for its threads (a connect in progress gives up within a moment, but not at
// once); it happens away from the window.
void drop_link(std::unique_ptr<remote::HostLink> link) {
    // The thread takes over the link and destroys it there, so the wait in its destructor does not
    // hold up drawing. The lambda is mutable because reset changes the captured pointer.
    std::thread([l = std::move(link)]() mutable { l.reset(); }).detach();
}

// Reads the saved hosts and makes a link for each. loaded is set before anything can fail, so a
// bad file is read once and reported through load_error instead of being tried again on every
// frame. When remote hosts are unavailable the list just stays empty; the Add Host button shows
// the reason.
void load(RemoteState& st) {
    st.loaded = true;
    if (remote::unavailable_reason()) return;
    auto hosts = remote::load_hosts(remote::hosts_file());
    if (!hosts) {
        st.load_error = hosts.error();
        return;
    }
    for (auto& e : *hosts) st.links.push_back(std::make_unique<remote::HostLink>(e, remote::known_hosts_file()));
}

// Writes the whole list as links holds it now, so a caller adds or erases the link first and saves
// after.
common::Result<void> save(const RemoteState& st) {
    std::vector<remote::HostEntry> all;
    for (const auto& l : st.links) all.push_back(l->entry());
    return remote::save_hosts(remote::hosts_file(), all);
}

// Key of shutdown_asked and confirm_force_off: host id "a" and domain "web" give "a/web", which
// keeps machines of the same name on two hosts apart.
std::string machine_key(const std::string& host, const std::string& domain) { return host + "/" + domain; }

// Tells three cases apart. A null link means no selection, or one whose host is gone; a link with
// a null result means the host is known but its view has no such machine; otherwise both are set.
// The result points into view, so the caller must hold that shared pointer for as long as it uses
// the machine.
const remote::RemoteMachine* selected_machine(RemoteState& st, std::shared_ptr<const remote::HostView>& view,
                                              remote::HostLink*& link) {
    if (!st.selected) return nullptr;
    link = st.link(st.selected->host);
    if (!link) return nullptr;
    view = link->view();
    return view->find(st.selected->domain);
}

// Takes its arguments by value because the coroutine goes on after the frame that spawned it has
// returned; references to the form's fields could change or dangle meanwhile.
tasks::Task<void> check_key(remote::HostEntry e, std::filesystem::path known, tasks::Sender<remote::HostKeyCheck> tx) {
    auto work = [e, known] { return remote::check_host_key(e, known); };
    auto r = co_await tasks::run_blocking(std::move(work));
    if (r) {
        tx.send(std::move(*r));
    } else {
        // A run that failed is sent as a check with just a reason, so the form gets an answer it
        // can show instead of a closed channel.
        remote::HostKeyCheck failed;
        failed.reason = r.error();
        tx.send(std::move(failed));
    }
}

}  // namespace

// Null when no link has the id. The pointer survives growth of the vector, since the links are
// held by unique_ptr, but not the removal of that host.
remote::HostLink* RemoteState::link(const std::string& id) const {
    for (const auto& l : links)
        if (l->entry().id() == id) return l.get();
    return nullptr;
}

RemoteState& remote_state(VandryApp& app) {
    if (!app.remote) app.remote = std::make_shared<RemoteState>();
    if (!app.remote->loaded) load(*app.remote);
    return *app.remote;
}

// ---------------------------------------------------------------- [SECTION] the tree
namespace {

// Draws one host with its machines and the question about removing it. It may erase link from
// st.links and hand it to another thread, so neither link nor anything taken from it may be used
// after that.
void ui_host_node(VandryApp& app, Ui& ui, RemoteState& st, remote::HostLink& link) {
    const auto& e = link.entry();
    // One view serves the whole node, so the status, the colours and the machine rows agree even
    // if the host's threads publish a newer view while it is drawn.
    const auto view = link.view();
    const bool reachable = view->status == remote::HostView::Status::Connected;
    ui.text(common::fill("▾  🖧  {}", e.label()), {.color = reachable ? std::optional<Color>() : theme::MUTED});
    ui.tooltip(common::fill("{} — libvirt {}", e.label(), e.libvirt_uri()));
    if (auto status = host_status_text(*view); !status.empty()) {
        ui.text(status, {.color = view->status == remote::HostView::Status::Unreachable ? theme::AMBER : theme::MUTED,
                         .wrap = true});
        if (!view->error.empty()) ui.tooltip(view->error);
    }
    ui.indent(common::fill("host_{}", e.id()));
    if (reachable && view->machines.empty()) ui.text("(no VMs)", {.color = theme::MUTED});
    for (const auto& m : view->machines) {
        // As for local rows: rows out of view keep their place and cost nothing.
        if (st.row_height > 0 && ui.skip_hidden(st.row_height)) {
            // The same gap as after a drawn row. A row 50 high takes 54 whether drawn or skipped,
            // so the scroll position does not jump. Until a first row has been measured row_height
            // is 0 and nothing is skipped.
            ui.gap(4);
            continue;
        }
        const auto status = remote_status(m.info);
        // A host out of reach keeps its machines' last known state, greyed.
        const Color colour = reachable ? status_colour(status) : theme::MUTED;
        const RemoteState::Selection here{e.id(), m.info.name};
        // A local selection wins: a remote row is not highlighted while app.selected is set, even
        // if st.selected still names it.
        const bool is_selected = st.selected == here && !app.selected;
        ui.begin_block(common::fill("remote_{}_{}", e.id(), m.info.name), is_selected);
        ui.text(status_glyph(status), {.color = colour});
        ui.same_line();
        ui.text(m.info.name, {.color = reachable ? std::optional<Color>() : theme::MUTED});
        ui.align_right(56);
        ui.sparkline(m.cpu_history, cpu_scale_top(m.cpu_history), colour);
        ui.text(reachable ? remote::state_text(m.info.state, m.info.reason)
                          : "last known: " + remote::state_text(m.info.state, m.info.reason),
                {.color = m.info.state == remote::DomainState::Crashed ? theme::RED : theme::MUTED});
        ui.text(remote_disk(m.info), {.color = theme::MUTED});
        const bool clicked = ui.end_block();
        // Must directly follow end_block, while the row is still the last item; after the gap
        // below, the measurement could be of something else. The value is shared by the rows of
        // all hosts.
        st.row_height = ui.last_item_height();
        if (clicked) {
            // The local selection has to go together with its checkpoint: while app.selected is
            // set, remote_selected is false and ui_remote_hosts would clear the new remote
            // selection on the next frame.
            st.selected = here;
            app.selected.reset();
            app.selected_checkpoint.reset();
        }
        ui.gap(4);
    }
    // A single id is kept, so asking about one host withdraws the question about another.
    if (st.confirm_remove == e.id()) {
        ui.begin_frame(common::fill("remove_{}", e.id()), {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        ui.text(common::fill("Remove {}?", e.label()), {.color = theme::AMBER, .wrap = true});
        ui.text("Vandry forgets the host and closes its connection. Nothing on the host changes: its machines, "
                "disks and checkpoints stay as they are.",
                {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        if (ui.button(common::fill("🗑  Remove Host##{}", e.id()))) {
            // A copy of the id, because e belongs to the link that is about to be moved out of the
            // list and destroyed.
            const auto id = e.id();
            st.confirm_remove.reset();
            if (st.selected && st.selected->host == id) st.selected.reset();
            remote::close_viewers(id);
            auto it = std::find_if(st.links.begin(), st.links.end(), [&](const auto& l) { return l->entry().id() == id; });
            if (it != st.links.end()) {
                // Moved out before the erase, otherwise erase would run the destructor, and its
                // wait, on this thread. save comes after the erase so that the file no longer
                // names the host. A failed save does not bring the host back; its error is shown
                // under the tree.
                auto gone = std::move(*it);
                st.links.erase(it);
                if (auto saved = save(st); !saved) st.load_error = saved.error();
                drop_link(std::move(gone));
            }
            // The early return has to close the frame and the indentation itself, as the normal
            // path does below.
            ui.end_frame();
            ui.unindent();
            return;
        }
        ui.same_line();
        if (ui.button(common::fill("Cancel##remove_{}", e.id()))) st.confirm_remove.reset();
        ui.end_frame();
    } else if (ui.button(common::fill("Remove Host##{}", e.id()), {.small = true})) {
        st.confirm_remove = e.id();
    }
    ui.unindent();
    ui.gap(6);
}

}  // namespace

void ui_remote_hosts(VandryApp& app, Ui& ui) {
    auto& st = remote_state(app);
    // A click on a local machine takes the selection from a remote one.
    if (app.selected) st.selected.reset();
    ui.gap(6);
    // Removing a host ends its node's drawing early; the list is walked by id for that reason.
    std::vector<std::string> ids;
    for (const auto& l : st.links) ids.push_back(l->entry().id());
    for (const auto& id : ids)
        if (auto* l = st.link(id)) ui_host_node(app, ui, st, *l);
    if (st.load_error) ui.text(*st.load_error, {.color = theme::RED, .wrap = true});
    const auto why_not = remote::unavailable_reason();
    if (ui.button("➕  Add Host…", {.enabled = !why_not})) {
        // Opening the form drops the previous error and any unanswered key question, but keeps the
        // text typed last time.
        st.add_open = true;
        st.add_error.reset();
        st.unknown_key.reset();
    }
    if (why_not) ui.tooltip(*why_not);
}

// Looks at app.remote directly instead of through remote_state, so that asking does not load the
// hosts. A selection whose host has been removed counts as none.
bool remote_selected(VandryApp& app) {
    if (app.selected || !app.remote) return false;
    auto& st = *app.remote;
    return st.selected && st.link(st.selected->host);
}

// ---------------------------------------------------------------- [SECTION] Add Host
bool add_host_open(VandryApp& app) { return app.remote && app.remote->add_open; }

// Letting go of the receiver does not stop a check already running; its answer finds no taker, so
// closing the form cannot lead to a host being added later. The typed destination and port stay
// for the next opening.
void close_add_host(VandryApp& app) {
    auto& st = remote_state(app);
    st.add_open = false;
    st.checking.reset();
    st.checking_entry.reset();
    st.unknown_key.reset();
}

namespace {

// The last step of adding, reached when the host key is known or was just trusted. The link goes
// into the list first because save writes what links holds; if that fails the link is taken out
// again and the form stays open with its text and the error.
void add_checked(RemoteState& st, const remote::HostEntry& e) {
    st.links.push_back(std::make_unique<remote::HostLink>(e, remote::known_hosts_file()));
    if (auto saved = save(st); !saved) {
        st.add_error = common::fill("The host could not be saved: {}", saved.error());
        // The link is moved out for its slow destruction elsewhere, which leaves a null pointer
        // for pop_back to drop.
        drop_link(std::move(st.links.back()));
        st.links.pop_back();
        return;
    }
    st.add_open = false;
    st.destination.clear();
    st.port.clear();
    st.unknown_key.reset();
    // Cleared last: callers pass *st.checking_entry as e, so the reference dangles from here on.
    st.checking_entry.reset();
}

// Called on each frame of the form and does not wait. While there is no answer it leaves
// everything alone; once there is one, or the channel is closed, the receiver is dropped and the
// form stops being busy.
void poll_check(RemoteState& st) {
    if (!st.checking) return;
    std::optional<remote::HostKeyCheck> got;
    const auto p = st.checking->try_recv(got);
    if (p == tasks::Poll::Empty) return;
    st.checking.reset();
    if (p == tasks::Poll::Closed || !got) {
        st.add_error = "The host key check ended without an answer";
        return;
    }
    using K = remote::HostKeyCheck::Kind;
    // A known key adds the host without a question. An unknown one keeps checking_entry, which the
    // question still needs. For a changed key only the reason is shown: the form offers no button
    // to accept it.
    switch (got->kind) {
        case K::Known: add_checked(st, *st.checking_entry); break;
        case K::Unknown: st.unknown_key = std::move(*got); break;
        case K::Changed:
        case K::Failed: st.add_error = got->reason; break;
    }
}

}  // namespace

void ui_add_host(VandryApp& app, Ui& ui) {
    auto& st = remote_state(app);
    // Comes before busy is computed, so an answer that has arrived is shown in this frame instead
    // of one more spinner.
    poll_check(st);
    const bool busy = st.checking.has_value();
    ui.text("SSH destination");
    // An answer about what was typed before goes once the text changes.
    if (ui.text_input("##host_destination", st.destination, "user@host", 260)) st.add_error.reset();
    ui.same_line();
    if (ui.text_input("##host_port", st.port, "port (22)", 90)) st.add_error.reset();
    ui.checkbox("Use a key file instead of the SSH agent", st.use_key_file, !busy);
    if (st.use_key_file) ui.text_input("##host_key_file", st.key_file, "/home/you/.ssh/id_ed25519", 360);
    ui.checkbox("The host's system daemon (qemu:///system) instead of my session", st.system_daemon, !busy);
    ui.gap(6);
    // While the question is open it takes the place of the buttons below: the return at its end
    // keeps a second check from starting and overwriting checking_entry, which this block
    // dereferences.
    if (st.unknown_key) {
        ui.begin_frame("unknown_key", {theme::BG_CARD, theme::AMBER, 6, 10, 10, true});
        ui.text(common::fill("⚠  {} is not in your known_hosts", st.checking_entry->known_hosts_name()),
                {.color = theme::AMBER, .wrap = true});
        ui.text("Compare its fingerprint with the one the host shows (ssh-keygen -lf on its host key) before you "
                "trust it:",
                {.wrap = true});
        ui.text(st.unknown_key->fingerprints, {.color = theme::TEXT, .wrap = true});
        if (ui.button("Trust and Add")) {
            // The order matters: the key is written to the known hosts file first, then
            // add_checked makes a link that is given the same file. If the write fails, no link is
            // made.
            if (auto t = remote::trust_host_key(remote::known_hosts_file(), st.unknown_key->offered); !t)
                st.add_error = t.error();
            else add_checked(st, *st.checking_entry);
        }
        ui.same_line();
        if (ui.button("Cancel##unknown_key")) {
            st.unknown_key.reset();
            st.checking_entry.reset();
        }
        ui.end_frame();
        return;
    }
    if (st.add_error) ui.text(*st.add_error, {.color = theme::RED, .wrap = true});
    // Returns before the buttons, so just one check runs at a time.
    if (busy) {
        ui.spinner(7, theme::ACCENT);
        ui.same_line();
        ui.text("Checking the host's key…", {.color = theme::MUTED});
        return;
    }
    // The entry is parsed, validated, checked for its key file and compared with the hosts already
    // there, all before the host is contacted. The first failure ends the press with its message,
    // and no check is started.
    if (ui.button("Add Host")) {
        st.add_error.reset();
        auto e = remote::parse_destination(st.destination, st.port);
        if (!e) {
            st.add_error = e.error();
            return;
        }
        // Set only when the box is ticked, so a path left in the hidden field has no effect.
        // Spaces around a pasted path are trimmed.
        if (st.use_key_file) e->key_file = common::path_from_utf8(common::trim(st.key_file));
        e->daemon = st.system_daemon ? remote::Daemon::System : remote::Daemon::Session;
        if (auto ok = remote::validate(*e); !ok) {
            st.add_error = ok.error();
            return;
        }
        if (e->key_file && !std::filesystem::is_regular_file(*e->key_file)) {
            st.add_error = common::fill("There is no key file at {}", common::path_text(*e->key_file));
            return;
        }
        // Ids must be unique: selection, removal and the tree all find a host through link(id),
        // which returns the first match, so a second host with the same id could not be reached.
        if (st.link(e->id())) {
            st.add_error = common::fill("{} is already added", e->label());
            return;
        }
        auto [tx, rx] = tasks::oneshot<remote::HostKeyCheck>();
        st.checking = std::move(rx);
        // The entry is kept as it was at the press. The text fields stay editable during the
        // check, and what is added afterwards must be the host whose key was checked.
        st.checking_entry = *e;
        tasks::spawn(check_key(*e, remote::known_hosts_file(), std::move(tx)));
    }
    ui.same_line();
    if (ui.button("Cancel##add_host")) close_add_host(app);
}

// ---------------------------------------------------------------- [SECTION] the rail
namespace {

std::string job_target(const remote::HostLink& link, const std::string& domain) {
    return common::fill("{} on {}", domain, link.entry().host);
}

// Shared by Start, Shut Down and Force Off, which differ in the member function passed as op.
// Success gives the text in done, failure the error of the call.
void power_job(remote::HostLink& link, const std::string& domain, const char* description,
               common::Result<void> (remote::Libvirt::*op)(const std::string&), std::string done) {
    // The lambda copies domain, op and done because it runs after this frame, when the selection
    // that domain refers to may have changed.
    link.run_job(jobs::JobKind::Machine, job_target(link, domain), description,
                 [domain, op, done](remote::Libvirt& lv, remote::Master&) -> common::Outcome {
                     if (auto r = (lv.*op)(domain); !r) return common::err(r.error());
                     return done;
                 });
}

}  // namespace

void ui_remote_rail(VandryApp& app, Ui& ui) {
    auto& st = remote_state(app);
    std::shared_ptr<const remote::HostView> view;
    remote::HostLink* link = nullptr;
    const auto* m = selected_machine(st, view, link);
    // Only the link and view are required. m may still be null here, when the machine is missing
    // from the view, and remote_rail is given that null to decide which actions remain.
    if (!link || !view) return;
    const auto& domain = st.selected->domain;
    const auto key = machine_key(st.selected->host, domain);
    const auto rail = remote_rail(*view, m);
    const float width = ui.available_width();
    const auto now = std::chrono::steady_clock::now();
    ui.section_header("Power");
    // Once the machine is off the request is settled. If the time stayed, the question about an
    // overdue shutdown would come up soon after the next start.
    if (m && m->info.state == remote::DomainState::ShutOff) st.shutdown_asked.erase(key);
    if (rail.start) {
        if (ui.button("🚀  Start", {.min_width = width}))
            power_job(*link, domain, "Start", &remote::Libvirt::start, "Started");
    } else {
        if (ui.button("⏹  Shut Down", {.enabled = rail.shut_down, .min_width = width})) {
            power_job(*link, domain, "Shut Down", &remote::Libvirt::shutdown, "The guest was asked to shut down");
            // Pressing again restarts the wait, as the time of the latest request replaces the
            // earlier one.
            st.shutdown_asked[key] = now;
        }
    }
    // The guest is never forced off without the user: after a while they choose.
    bool overdue = false;
    // The question appears when a shutdown was asked for, a force-off is still possible, the
    // patience has run out and the confirmation is not already open.
    if (auto asked = st.shutdown_asked.find(key); asked != st.shutdown_asked.end() && rail.force_off &&
                                                   now - asked->second >= REMOTE_SHUTDOWN_PATIENCE &&
                                                   st.confirm_force_off != key) {
        overdue = true;
        ui.begin_frame("remote_overdue", {theme::BG_CARD, theme::AMBER, 6, 10, 10, true});
        ui.text(common::fill("The guest has not shut down after {} seconds.", REMOTE_SHUTDOWN_PATIENCE.count()),
                {.color = theme::AMBER, .wrap = true});
        // Moves the start of the wait to now, so the question goes away and returns only after
        // another full period of patience.
        if (ui.button("Keep Waiting")) asked->second = now;
        if (ui.button(common::fill("{}##overdue", FORCE_OFF_LABEL))) st.confirm_force_off = key;
        ui.end_frame();
    }
    // Withdraws the confirmation once forcing off is no longer possible, for example because the
    // guest shut down meanwhile. Left standing, it would reappear as soon as the action became
    // available again.
    if (st.confirm_force_off == key && !rail.force_off) st.confirm_force_off.reset();
    if (st.confirm_force_off == key) {
        ui.begin_frame("remote_force_off", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        ui.text("⚠  Force off without the guest shutting down?", {.color = theme::AMBER, .wrap = true});
        ui.text(REMOTE_FORCE_OFF_WARNING, {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        if (ui.button(common::fill("{}##remote_confirm", FORCE_OFF_LABEL))) {
            // Both records are cleared before the job is posted, so neither the confirmation nor
            // the overdue question is drawn again while the job runs.
            st.confirm_force_off.reset();
            st.shutdown_asked.erase(key);
            power_job(*link, domain, "Force Off", &remote::Libvirt::destroy, "Forced off");
        }
        ui.same_line();
        if (ui.button("Cancel##remote_force_off")) st.confirm_force_off.reset();
        ui.end_frame();
    } else if (rail.force_off && !overdue) {
        // Just opens the confirmation; the job is posted from there. The button is left out while
        // the overdue frame is shown, since that offers the same action.
        if (ui.button(common::fill("{}##remote", FORCE_OFF_LABEL), {.min_width = width})) st.confirm_force_off = key;
        ui.tooltip("Ends the machine's QEMU on the host now, without asking the guest");
    }
    ui.gap(8);
    ui.section_header("Console");
    if (ui.button("🖥  Open Viewer", {.enabled = rail.viewer, .min_width = width})) {
        // Looked up here and copied into the job together with the domain, so the job needs
        // nothing from the window's state.
        const auto viewer = tools::path(tools::Tool::RemoteViewer);
        link->run_job(jobs::JobKind::Machine, job_target(*link, domain), "Open viewer",
                      [domain, viewer](remote::Libvirt& lv, remote::Master& master) {
                          return remote::open_viewer(lv, master, domain, viewer);
                      });
    }
    if (rail.viewer)
        ui.tooltip("A fresh one-time password is set, and the display is reached through the host's SSH connection");
    if (!rail.note.empty()) ui.text(rail.note, {.color = theme::AMBER, .wrap = true});
}

void ui_copy_to_host(VandryApp& app, Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                     float width) {
    auto& st = remote_state(app);
    if (remote::unavailable_reason() || st.links.empty()) return;
    const bool stopped = status.kind == machines::VmStatus::Kind::Stopped;
    ui.gap(8);
    ui.section_header("Remote");
    // A machine started while its user was choosing a host loses the choice, because the copy
    // needs a disk that nothing writes to.
    if (!stopped && st.copy_choosing == p.name) st.copy_choosing.reset();
    // The choice is tied to a machine's name, so selecting another machine shows its plain button
    // and not a host list opened for the first.
    if (st.copy_choosing != p.name) {
        if (ui.button("🚀  Copy to Host…", {.enabled = stopped, .min_width = width})) st.copy_choosing = p.name;
        ui.tooltip(stopped ? "Sends the disk to a remote host and defines the machine there; this one stays as it is"
                           : "Shut the machine down first: its disk is copied while nothing writes to it");
        return;
    }
    ui.text("Copy to which host?", {.color = theme::MUTED});
    for (const auto& l : st.links) {
        const bool up = l->view()->status == remote::HostView::Status::Connected;
        if (ui.button(common::fill("→  {}##copy", l->entry().label()), {.enabled = up, .min_width = width})) {
            st.copy_choosing.reset();
            // The request, the tool's path and the scratch directory are fixed at the press and
            // copied into the job, which outlives p's use in this frame.
            const auto request = remote::copy_request(p);
            const auto qemu_img = tools::path(tools::Tool::QemuImg);
            const auto scratch = remote::ssh_runtime_dir();
            // Shared ownership, because the same Control goes both to the running copy and to
            // run_job, and either may let go of it last.
            auto control = std::make_shared<jobs::Control>(true);
            l->run_job(jobs::JobKind::Clone, job_target(*l, p.name), "Copy to Host",
                       [request, control, qemu_img, scratch](remote::Libvirt& lv, remote::Master&) {
                           return remote::copy_to_host(lv, request, *control, qemu_img, scratch);
                       },
                       control, true);
        }
    }
    if (ui.button("Cancel##copy_to_host")) st.copy_choosing.reset();
}

// ---------------------------------------------------------------- [SECTION] the page
namespace {

// Requires a selection. Replacing snapshots_rx drops an earlier request that is still open, so a
// late answer about another machine cannot land in this list.
void ask_snapshots(RemoteState& st, remote::HostLink& link) {
    const auto domain = st.selected->domain;
    st.snapshots_for = st.selected;
    st.snapshots_rx = link.ask<std::vector<remote::SnapshotInfo>>(
        [domain](remote::Libvirt& lv, remote::Master&) { return lv.snapshots(domain); });
}

// Run once a frame before the checkpoints are drawn. It asks for the list when the selection
// changes or a checkpoint job ends, and takes in an answer without waiting for it.
void poll_snapshots(RemoteState& st, remote::HostLink& link) {
    if (st.snapshots_for != st.selected) {
        // Everything about the previous machine goes before the new request. The open revert
        // question holds just a checkpoint name, and a checkpoint of the same name on the new
        // machine would otherwise inherit it.
        st.snapshots.clear();
        st.snapshots_error.reset();
        st.confirm_revert.reset();
        ask_snapshots(st, link);
    }
    // A checkpoint job that ended changes the list.
    const auto all = jobs::snapshot();
    // Comparing sizes tells whether a job ended: with 2 before and 1 after, the list is asked for
    // once, and likewise once if both ended in the same frame.
    const auto before = st.snapshot_jobs.size();
    // An id missing from the job list counts as ended too; otherwise a job dropped from that list
    // would be waited for without end. Failed jobs also lead to a new request.
    std::erase_if(st.snapshot_jobs, [&](std::uint64_t id) {
        return std::none_of(all.begin(), all.end(),
                            [&](const jobs::Job& j) { return j.id == id && j.state == jobs::JobState::Running; });
    });
    if (st.snapshot_jobs.size() != before) ask_snapshots(st, link);
    if (!st.snapshots_rx) return;
    std::optional<common::Result<std::vector<remote::SnapshotInfo>>> got;
    if (st.snapshots_rx->try_recv(got) == tasks::Poll::Empty) return;
    st.snapshots_rx.reset();
    // A closed channel leaves got empty and is reported as no answer. On any failure the previous
    // list stays, shown under the error.
    if (got && got->ok()) {
        st.snapshots = std::move(**got);
        st.snapshots_error.reset();
    } else {
        st.snapshots_error = got ? got->error() : std::string("No answer from the host");
    }
}

// Posts the job and keeps its id, by which poll_snapshots notices its end. Take, delete and revert
// all go through here; a job posted directly would leave the list stale.
void snapshot_job(RemoteState& st, remote::HostLink& link, const std::string& domain, std::string description,
                  std::function<common::Outcome(remote::Libvirt&)> op) {
    st.snapshot_jobs.push_back(link.run_job(jobs::JobKind::Checkpoint, job_target(link, domain), std::move(description),
                                            [op](remote::Libvirt& lv, remote::Master&) { return op(lv); }));
}

void ui_remote_checkpoints(RemoteState& st, Ui& ui, remote::HostLink& link, const remote::RemoteMachine& m,
                           bool reachable) {
    const auto& domain = m.info.name;
    const bool running = m.info.state == remote::DomainState::Running;
    ui.section_header("Checkpoints");
    ui.text(running ? "A checkpoint of a running machine holds its memory too (a live checkpoint)."
                    : "A checkpoint of a stopped machine holds its disks only.",
            {.color = theme::MUTED, .wrap = true});
    ui.text_input("##remote_snapshot_name", st.new_snapshot, "checkpoint name", 220);
    ui.same_line();
    // Spaces alone trim to an empty name, which keeps the button disabled.
    const auto name = common::trimmed(st.new_snapshot);
    // Only a running or a shut-off machine qualifies; in other states, such as crashed, the button
    // stays disabled even with a name typed.
    const bool can_take = reachable && !name.empty() &&
                          (running || m.info.state == remote::DomainState::ShutOff);
    if (ui.button("📷  Take Checkpoint", {.enabled = can_take})) {
        snapshot_job(st, link, domain, common::fill("Take checkpoint \"{}\"", name),
                     [domain, name](remote::Libvirt& lv) -> common::Outcome {
                         if (auto r = lv.take_snapshot(domain, name); !r) return common::err(r.error());
                         return common::fill("Checkpoint \"{}\" taken", name);
                     });
        st.new_snapshot.clear();
    }
    if (st.snapshots_error) ui.text(*st.snapshots_error, {.color = theme::RED, .wrap = true});
    if (st.snapshots.empty() && !st.snapshots_error) ui.text("(no checkpoints)", {.color = theme::MUTED});
    for (const auto& s : st.snapshots) {
        ui.text(common::fill("{}  {}{}", s.live ? "⏺" : "💾", s.name, s.current ? "  (current)" : ""));
        ui.same_line();
        if (ui.button(common::fill("↩  Revert##{}", s.name), {.enabled = reachable, .small = true}))
            st.confirm_revert = s.name;
        ui.same_line();
        if (ui.button(common::fill("🗑##{}", s.name), {.enabled = reachable, .small = true})) {
            // A copy, because s lives in st.snapshots, which poll_snapshots may replace while the
            // job is still running. Deleting starts at once; reverting asks first.
            const auto snap = s.name;
            snapshot_job(st, link, domain, common::fill("Delete checkpoint \"{}\"", snap),
                         [domain, snap](remote::Libvirt& lv) -> common::Outcome {
                             if (auto r = lv.delete_snapshot(domain, snap); !r) return common::err(r.error());
                             return common::fill("Checkpoint \"{}\" deleted", snap);
                         });
        }
        if (st.confirm_revert == s.name) {
            ui.begin_frame(common::fill("revert_{}", s.name), {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
            ui.text(common::fill("Revert {} to \"{}\"?", domain, s.name), {.color = theme::AMBER, .wrap = true});
            ui.text(s.live ? "The machine goes back to the moment of the checkpoint, running; what it did since is lost."
                           : "The disks go back to the checkpoint; whatever was written since is lost.",
                    {.color = theme::TEXT, .wrap = true});
            if (ui.button(common::fill("↩  Revert##confirm_{}", s.name))) {
                const auto snap = s.name;
                // Cleared at the press, so the question closes while the job runs. The name was
                // copied out before.
                st.confirm_revert.reset();
                snapshot_job(st, link, domain, common::fill("Revert to checkpoint \"{}\"", snap),
                             [domain, snap](remote::Libvirt& lv) -> common::Outcome {
                                 if (auto r = lv.revert_snapshot(domain, snap); !r) return common::err(r.error());
                                 return common::fill("Reverted to \"{}\"", snap);
                             });
            }
            ui.same_line();
            if (ui.button(common::fill("Cancel##revert_{}", s.name))) st.confirm_revert.reset();
            ui.end_frame();
        }
    }
}

}  // namespace

// Draws the selected machine from a single view. For a host out of reach the last known values
// stay in muted colours under a notice; for a machine that has left the view the page ends after
// its title and a message.
void ui_remote_page(VandryApp& app, Ui& ui) {
    auto& st = remote_state(app);
    std::shared_ptr<const remote::HostView> view;
    remote::HostLink* link = nullptr;
    const auto* m = selected_machine(st, view, link);
    if (!link || !view) return;
    const bool reachable = view->status == remote::HostView::Status::Connected;
    ui.text(st.selected->domain, {.style = TextStyle::Title});
    ui.text(common::fill("on {}", link->entry().label()), {.color = theme::MUTED});
    if (!reachable)
        ui.text(common::fill("Last known state — {}{}", host_status_text(*view),
                             view->error.empty() ? std::string() : ": " + view->error),
                {.color = theme::AMBER, .wrap = true});
    // The view can lose a machine while it is selected. Everything below dereferences m, so the
    // page has to stop here.
    if (!m) {
        ui.text("This machine is no longer defined on the host.", {.color = theme::MUTED});
        return;
    }
    ui.gap(8);
    const auto status = remote_status(m->info);
    const Color value = reachable ? theme::TEXT : theme::MUTED;
    if (ui.begin_table("remote_overview", 2, 16, 6, true)) {
        // Text takes the page's general colour, muted when the host is out of reach, unless a row
        // passes its own, as State does.
        auto row = [&](const char* caption, const std::string& text, std::optional<Color> colour = {}) {
            ui.next_cell();
            ui.text(caption, {.color = theme::MUTED});
            ui.next_cell();
            ui.text(text, {.color = colour ? *colour : value});
        };
        row("State", remote::state_text(m->info.state, m->info.reason),
            reachable ? status_colour(status) : theme::MUTED);
        // Out of reach nobody can say whether it still runs, so no clock keeps counting.
        row("Uptime", reachable ? remote_uptime(*m, std::chrono::steady_clock::now()) : std::string("—"));
        // The percentage is optional and shows as a dash until there is one. A reading of 37 on
        // four processors becomes "37% of 4 processors"; with one processor the plural ending is
        // left out.
        row("CPU", m->cpu_percent ? common::fill("{}% of {} processor{}", common::fixed(*m->cpu_percent, 0),
                                                 m->info.vcpus, m->info.vcpus == 1 ? "" : "s")
                                  : std::string("—"));
        row("Memory", remote_memory(m->info));
        row("Disk", remote_disk(m->info));
        ui.end_table();
    }
    ui.gap(4);
    // Computed once for both the caption and the chart, so the scale that is written is the one
    // that is drawn.
    const float cpu_top = cpu_scale_top(m->cpu_history);
    ui.text(common::fill("CPU — percent of its processors, scale 0–{}%", common::fixed(cpu_top, 0)), {.color = theme::MUTED});
    ui.chart(m->cpu_history, cpu_top, reachable ? theme::ACCENT : theme::MUTED, 80);
    ui.gap(4);
    // The machine's memory is in KiB and is divided by 1024 for a size in MiB: 4194304 becomes
    // 4096.
    const float memory_scale = memory_top(static_cast<std::uint32_t>(m->info.memory_kib / 1024), m->memory_history);
    ui.text(common::fill("Memory — QEMU resident set size on the host, scale 0–{}",
                         machines::format_bytes_short(static_cast<std::uint64_t>(memory_scale))),
            {.color = theme::MUTED});
    ui.chart(m->memory_history, memory_scale, reachable ? theme::BLUE : theme::MUTED, 80);
    ui.gap(10);
    // Before the drawing below, so that a change of selection clears the other machine's
    // checkpoints before they could be shown under this one. The link found above guarantees the
    // selection that asking for the list needs.
    poll_snapshots(st, *link);
    ui_remote_checkpoints(st, ui, *link, *m, reachable);
}

}  // namespace app
