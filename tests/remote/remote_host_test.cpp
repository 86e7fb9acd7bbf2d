// Against a real sshd and libvirt session daemon on this machine (remote_host_fixture.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/hosts_state.hpp"
#include "app/recording_ui.hpp"
#include "remote/host_link.hpp"
#include "remote/remote_host_fixture.hpp"
#include "remote/ssh.hpp"
#include "remote/viewer.hpp"
#include "remote/copy_to_host.hpp"
#include "platform/paths.hpp"
#include "support/support.hpp"

namespace {

using remote_testing::RemoteHost;

// The characters of the VGA text buffer from the monitor's "xp /Nbc" dump: every other byte (the
// others are colours).
std::string vga_text(const std::string& dump) {
    // Each byte in the dump is a quoted token, and everything outside quotes is skipped. For "'G'
    // '\x07' 'N' '\x07'" the tokens are G, \x07, N and \x07, and keeping the even ones gives "GN".
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        if (dump[i] != '\'') continue;
        std::string t;
        // This loop stops on the closing quote, and the outer ++i then steps past it. Otherwise
        // the closing quote would be read as the start of another token and characters and
        // separators would change places.
        for (++i; i < dump.size() && dump[i] != '\''; ++i) {
            // A backslash is taken together with the character after it, so an escaped quote stays
            // inside its token instead of ending it.
            if (dump[i] == '\\' && i + 1 < dump.size()) t += dump[i++];
            t += dump[i];
        }
        bytes.push_back(t);
    }
    std::string out;
    // A token that is not exactly one character long, such as an escape, becomes '?'. Each screen
    // cell therefore still yields one character and the text keeps its positions.
    for (std::size_t i = 0; i < bytes.size(); i += 2) out += bytes[i].size() == 1 ? bytes[i][0] : '?';
    return out;
}
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body and
// not in a helper. It is not wrapped in a block because it declares `host` for the rest of the
// test; the cast to void quiets the unused-variable warning where a test has no use for it.
#define NEED_HOST()                                                           \
    RemoteHost* host = RemoteHost::get();                                     \
    if (!host) GTEST_SKIP() << "no test host: " << RemoteHost::skip_reason(); \
    (void)host

// Every test gets its own home and so its own known_hosts, while the remote host is shared by the
// whole program. Domains left by one test are still there for the next, which is why the tests
// that look at domains or volumes begin with undefine_all().
class RemoteHostTest : public ::testing::Test {
protected:
    testing_support::TempHome home;
    std::filesystem::path known_hosts() const { return home.home() / ".ssh" / "known_hosts"; }
    // Writes the host's key beforehand, so that a test which is not about host keys can connect
    // straight away. It has to run before the HostLink or Master is made, since those are given
    // this file to check the host against.
    void trust(RemoteHost& h) {
        std::filesystem::create_directories(known_hosts().parent_path());
        testing_support::write_text(known_hosts(), h.host_key_line());
    }
    // Waits for the link's view to satisfy the condition.
    static bool view_is(remote::HostLink& link, const std::function<bool(const remote::HostView&)>& cond,
                        std::chrono::milliseconds limit = 30s) {
        // A fresh view is fetched on every attempt, because one already fetched is not what shows
        // later changes. The condition gets a reference that lives only for that call, so it must
        // not keep pointers into the view.
        return testing_support::eventually([&] { return cond(*link.view()); }, limit);
    }
    // Gives nothing when the machine is not in the current view, so a caller must know it is
    // listed before dereferencing the result. The view is held in a local while the pointer found
    // in it is read.
    static std::optional<remote::DomainState> state_of(remote::HostLink& link, const std::string& name) {
        auto v = link.view();
        if (auto* m = v->find(name)) return m->info.state;
        return std::nullopt;
    }
    // Turns a job's end into an Outcome: success carries the job's text as its value, and any
    // other final state carries the same text as the error. It waits up to 60 seconds by polling
    // the job list.
    static common::Outcome job_result(std::uint64_t id) {
        // This stays the answer when the wait runs out, and also when the id never shows up in the
        // list, so a lost job reads as a failure.
        common::Outcome out = common::err("job never finished");
        testing_support::eventually(
            [&] {
                for (const auto& j : jobs::snapshot())
                    if (j.id == id && j.state != jobs::JobState::Running) {
                        out = j.state == jobs::JobState::Succeeded ? common::Outcome(j.result)
                                                                   : common::Outcome(common::err(j.result));
                        return true;
                    }
                return false;
            },
            60s);
        return out;
    }
};

TEST_F(RemoteHostTest, HostKeysKnownUnknownAndChanged) {
    NEED_HOST();
    auto e = host->entry();
    // Unknown: the fingerprint is shown, and accepting it makes the key known.
    auto unknown = remote::check_host_key(e, known_hosts());
    ASSERT_EQ(unknown.kind, remote::HostKeyCheck::Kind::Unknown) << unknown.reason;
    EXPECT_NE(unknown.fingerprints.find("SHA256:"), std::string::npos) << unknown.fingerprints;
    // The key that was offered during the check is the one stored, without asking the host again,
    // so what becomes known is what the shown fingerprint belongs to.
    ASSERT_TRUE(remote::trust_host_key(known_hosts(), unknown.offered).ok());
    EXPECT_EQ(remote::check_host_key(e, known_hosts()).kind, remote::HostKeyCheck::Kind::Known);
    // The check and the real connection are separate steps, so both are tried: the line just
    // written must also satisfy ssh itself.
    auto master = remote::Master::start(e, known_hosts());
    ASSERT_TRUE(master.ok()) << master.error();
    master->stop();
    // Changed: another key under the host's name is refused with the reason, and so is the
    // connection itself.
    testing_support::write_text(
        known_hosts(), "[127.0.0.1]:" + std::to_string(host->port()) +
                           " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGfakefakefakefakefakefakefakefakefakefakefake0\n");
    // The entry is the same as before and only the file differs, so the change from Known to
    // Changed comes from the stored key alone.
    auto changed = remote::check_host_key(e, known_hosts());
    ASSERT_EQ(changed.kind, remote::HostKeyCheck::Kind::Changed);
    EXPECT_NE(changed.reason.find("not the one in"), std::string::npos) << changed.reason;
    auto refused = remote::Master::start(e, known_hosts());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("verification failed"), std::string::npos) << refused.error();
    // Nothing listening: the reason says so.
    auto gone = e;
    // The copy keeps the host's address and key file and differs only in its port, one that was
    // just found to be free.
    gone.port = testing_support::free_port();
    auto none = remote::check_host_key(gone, known_hosts());
    EXPECT_EQ(none.kind, remote::HostKeyCheck::Kind::Failed);
    EXPECT_FALSE(none.reason.empty());
}

TEST_F(RemoteHostTest, WithoutAKeyFileTheAgentsKeyIsUsed) {
    NEED_HOST();
    trust(*host);
    const auto agent_socket = home.home() / "agent.sock";
    platform::Command agent;
    agent.program = "/usr/bin/ssh-agent";
    // With -D the agent stays in the foreground, so the process spawned here is the agent itself
    // and the handle can end it. With -a it listens at a path known in advance, which need not be
    // read from its output.
    agent.args = {"-D", "-a", agent_socket.string()};
    auto running = platform::spawn(agent);  // ended when the handle goes
    ASSERT_TRUE(running.ok()) << running.error();
    // Spawning returns before the agent is ready; its socket appearing is the sign that it can be
    // reached.
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(agent_socket); }, 5s));
    // Set in this process's own environment, for the ssh started by Master to find. The guard is
    // declared after the agent's handle and so is undone before the agent ends.
    testing_support::EnvGuard sock("SSH_AUTH_SOCK", agent_socket.string());
    auto e = host->entry();
    // With no key file in the entry, the agent is the only source of a key that this test sets up.
    e.key_file.reset();
    // No key in the agent yet: refused, with ssh's reason.
    auto refused = remote::Master::start(e, known_hosts(), 10s);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
    platform::Command add;
    add.program = "/usr/bin/ssh-add";
    add.args = {"-q", host->user_key().string()};
    add.env_set = {{"SSH_AUTH_SOCK", agent_socket.string()}};
    auto added = platform::run_capture(add);
    ASSERT_TRUE(added.ok() && added->status.success());
    // Nothing but the agent's contents has changed since the refusal, so success here shows that
    // its key was the one used.
    auto master = remote::Master::start(e, known_hosts());
    ASSERT_TRUE(master.ok()) << master.error();
}

TEST_F(RemoteHostTest, ListStartShutDownForceOffOverOneConnection) {
    NEED_HOST();
    host->undefine_all();
    host->define_domain("rescue");
    // The guest that answers the power button needs a kernel image which may not have been built.
    // Without it the first part of the test still runs, and only the clean shut-down is skipped.
    const bool acpi = std::filesystem::exists(host->dir() / "images" / "vmlinuz");
    if (acpi) host->define_domain("acpi", true);
    trust(*host);
    remote::HostLink link(host->entry(), known_hosts(), 500ms);
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.status == remote::HostView::Status::Connected; }))
        << link.view()->error;
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.find("rescue") != nullptr; }));
    EXPECT_EQ(*state_of(link, "rescue"), remote::DomainState::ShutOff);
    // The work is handed a Libvirt and a Master that belong to the link and opens nothing itself.
    // The string it returns becomes the job's result, and an error becomes its failure text.
    auto start = link.run_job(jobs::JobKind::Machine, "rescue", "Start",
                              [](remote::Libvirt& lv, remote::Master&) -> common::Outcome {
                                  if (auto r = lv.start("rescue"); !r) return common::err(r.error());
                                  return std::string("Started");
                              });
    ASSERT_TRUE(job_result(start).ok());
    // Running alone is not enough to wait for: the CPU figure is optional and may be absent at
    // first, and the checks below need a view in which statistics have arrived.
    ASSERT_TRUE(view_is(link, [](const auto& v) {
        auto* m = v.find("rescue");
        return m && m->info.state == remote::DomainState::Running && m->cpu_percent.has_value();
    }));
    {
        // One view is held for the whole block, so the values compared with each other come from
        // the same moment and `m` stays valid.
        auto v = link.view();
        auto* m = v->find("rescue");
        EXPECT_GT(m->info.memory_kib, 0u);
        // The capacity is in bytes: 64 shifted left by 20 is 67,108,864, or 64 MiB.
        EXPECT_EQ(m->info.disk_capacity, 64ull << 20);
        EXPECT_TRUE(m->seen_start);
        // The memory chart follows what the domain's QEMU holds on the host, as a local one does.
        ASSERT_FALSE(m->memory_history.empty());
        // Both histories must grow together, one point each per sample, or the two charts would
        // drift apart in time.
        EXPECT_EQ(m->memory_history.size(), m->cpu_history.size());
        EXPECT_GT(m->memory_history.back(), 1e6f) << "a running QEMU holds more than a megabyte";
        // The history holds bytes while rss_kib is in KiB, hence the factor 1024. Its last point
        // has to be the figure shown in the same view.
        EXPECT_FLOAT_EQ(m->memory_history.back(), static_cast<float>(m->info.rss_kib) * 1024.0f);
    }
    // Statistics, actions and the libvirt stream all share the program's one connection.
    EXPECT_EQ(host->ssh_connections(), 1);
    auto off = link.run_job(jobs::JobKind::Machine, "rescue", "Force Off",
                            [](remote::Libvirt& lv, remote::Master&) -> common::Outcome {
                                if (auto r = lv.destroy("rescue"); !r) return common::err(r.error());
                                return std::string("Forced off");
                            });
    ASSERT_TRUE(job_result(off).ok());
    // Libvirt gives a reason with the shut-off state: 2 means destroyed and 1 means shut down by
    // the guest. Checking it tells a forced stop from a clean one, which the state alone cannot.
    ASSERT_TRUE(view_is(link, [](const auto& v) {
        auto* m = v.find("rescue");
        return m && m->info.state == remote::DomainState::ShutOff && m->info.reason == 2;
    }));
    if (!acpi) GTEST_SKIP() << "no ACPI guest (scripts/setup builds it): the clean shut-down was not tried";
    auto acpi_rx = link.ask<std::string>([](remote::Libvirt& lv, remote::Master&) -> common::Result<std::string> {
        if (auto r = lv.start("acpi"); !r) return common::err(r.error());
        return std::string("ok");
    });
    // The receiver is polled instead of blocking, so an answer that never comes fails the test
    // after 30 seconds and does not hang it.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            std::optional<common::Result<std::string>> got;
            return acpi_rx.try_recv(got) == tasks::Poll::Value && got->ok();
        },
        30s));
    // The guest listens for the power button a few seconds after it boots; it is pressed until
    // the guest answers.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            // The job's own result is not looked at. A press the guest is not yet ready for is
            // expected, so the work reports success either way and the domain's state decides when
            // the loop ends.
            link.run_job(jobs::JobKind::Machine, "acpi", "Shut Down",
                         [](remote::Libvirt& lv, remote::Master&) -> common::Outcome {
                             (void)lv.shutdown("acpi");
                             return std::string("asked");
                         });
            // Leaves the guest time to act and the view time to catch up before the next press,
            // and keeps jobs from piling up.
            std::this_thread::sleep_for(1s);
            auto s = state_of(link, "acpi");
            return s && *s == remote::DomainState::ShutOff;
        },
        60s));
    auto v = link.view();
    EXPECT_EQ(v->find("acpi")->info.reason, 1) << "shut off as asked, not destroyed";
}

TEST_F(RemoteHostTest, LiveAndDiskOnlyCheckpointsTakeRevertDelete) {
    NEED_HOST();
    host->undefine_all();
    host->define_domain("snap");
    trust(*host);
    remote::HostLink link(host->entry(), known_hosts(), 500ms);
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.find("snap") != nullptr; })) << link.view()->error;
    // Runs one libvirt step through the link and waits for its answer, so steps written one after
    // another also happen in that order. The function is captured by value because the work may
    // still be pending after this helper has given up and returned.
    auto act = [&](std::function<common::Result<void>(remote::Libvirt&)> f) {
        auto rx = link.ask<bool>([f](remote::Libvirt& lv, remote::Master&) -> common::Result<bool> {
            if (auto r = f(lv); !r) return common::err(r.error());
            return true;
        });
        std::optional<common::Result<bool>> got;
        testing_support::eventually([&] { return rx.try_recv(got) == tasks::Poll::Value; }, 120s);
        // Three endings are folded into one result: success, the step's own error, or "no answer"
        // when nothing arrived within 120 seconds.
        return got ? (got->ok() ? common::Result<void>() : common::Result<void>(common::err(got->error())))
                   : common::Result<void>(common::err("no answer"));
    };
    // The machine has to be running when the checkpoint is taken; that is what makes it a live
    // one, with memory as well as disks.
    ASSERT_TRUE(act([](auto& lv) { return lv.start("snap"); }).ok());
    auto taken = act([](auto& lv) { return lv.take_snapshot("snap", "before"); });
    ASSERT_TRUE(taken.ok()) << taken.error();
    auto list = link.ask<std::vector<remote::SnapshotInfo>>(
        [](remote::Libvirt& lv, remote::Master&) { return lv.snapshots("snap"); });
    std::optional<common::Result<std::vector<remote::SnapshotInfo>>> got;
    ASSERT_TRUE(testing_support::eventually([&] { return list.try_recv(got) == tasks::Poll::Value; }, 30s));
    ASSERT_TRUE(got->ok()) << got->error();
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0].name, "before");
    EXPECT_TRUE((**got)[0].live);
    // The machine is stopped first, so that the revert has to start it again and does not merely
    // find it running.
    ASSERT_TRUE(act([](auto& lv) { return lv.destroy("snap"); }).ok());
    auto reverted = act([](auto& lv) { return lv.revert_snapshot("snap", "before"); });
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    // A live checkpoint brings the guest back running.
    ASSERT_TRUE(view_is(link, [](const auto& v) {
        auto* m = v.find("snap");
        return m && m->info.state == remote::DomainState::Running;
    }));
    auto deleted = act([](auto& lv) { return lv.delete_snapshot("snap", "before"); });
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    // Asked through virsh and not through the link, so the answer is libvirt's own and does not
    // depend on the code under test.
    EXPECT_EQ(host->virsh("snapshot-list --name snap").find("before"), std::string::npos);
    // Shut off, a checkpoint holds the disks only, and reverting to it leaves the machine off.
    ASSERT_TRUE(act([](auto& lv) { return lv.destroy("snap"); }).ok());
    auto cold = act([](auto& lv) { return lv.take_snapshot("snap", "cold"); });
    ASSERT_TRUE(cold.ok()) << cold.error();
    auto list2 = link.ask<std::vector<remote::SnapshotInfo>>(
        [](remote::Libvirt& lv, remote::Master&) { return lv.snapshots("snap"); });
    // The holder is used again for the second list, so the first answer is cleared and what is
    // read below can only come from list2.
    got.reset();
    ASSERT_TRUE(testing_support::eventually([&] { return list2.try_recv(got) == tasks::Poll::Value; }, 30s));
    ASSERT_TRUE(got->ok()) << got->error();
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_FALSE((**got)[0].live);
    ASSERT_TRUE(act([](auto& lv) { return lv.revert_snapshot("snap", "cold"); }).ok());
    // The state is read straight from the host, because the link's view is refreshed on its own
    // schedule and could still show an earlier state.
    EXPECT_NE(host->virsh("domstate snap").find("shut off"), std::string::npos);
    ASSERT_TRUE(act([](auto& lv) { return lv.delete_snapshot("snap", "cold"); }).ok());
}

TEST_F(RemoteHostTest, ALostHostIsUnreachableKeepsItsMachinesAndComesBack) {
    NEED_HOST();
    host->undefine_all();
    host->define_domain("kept");
    trust(*host);
    remote::HostLink link(host->entry(), known_hosts(), 500ms);
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.find("kept") != nullptr; })) << link.view()->error;
    host->kill_sshd();
    const auto killed = std::chrono::steady_clock::now();
    // The wait allows 20 seconds although the limit checked below is 15. A loss noticed a little
    // late is then reported as too slow, and not as never noticed.
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.status == remote::HostView::Status::Unreachable; }, 20s));
    auto v = link.view();
    EXPECT_TRUE(v->unreachable_since.has_value());
    EXPECT_NE(v->find("kept"), nullptr) << "the last known machines stay";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
    // A job asked meanwhile answers at once with the reason instead of waiting.
    auto id = link.run_job(jobs::JobKind::Machine, "kept", "Start",
                           [](remote::Libvirt& lv, remote::Master&) -> common::Outcome {
                               if (auto r = lv.start("kept"); !r) return common::err(r.error());
                               return std::string("Started");
                           });
    auto r = job_result(id);
    EXPECT_FALSE(r.ok());
    host->start_sshd();
    // This allows more than the default 30 seconds, since the link has to try again by itself;
    // nothing in the test tells it that the sshd is back.
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.status == remote::HostView::Status::Connected; }, 40s));
    // After the reconnection there must again be exactly one connection, with none left over from
    // before the loss.
    EXPECT_EQ(host->ssh_connections(), 1);
}

TEST_F(RemoteHostTest, TheViewerGoesThroughTheOneConnectionWithAFreshPassword) {
    NEED_HOST();
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "no display for remote-viewer (scripts/test provides one)";
    host->undefine_all();
    host->define_domain("screen");
    trust(*host);
    remote::HostLink link(host->entry(), known_hosts(), 500ms);
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.find("screen") != nullptr; })) << link.view()->error;
    // Runs the work as a job and waits for its end, so the machine is started before a viewer is
    // opened and each open is finished before its effects are checked.
    auto ask = [&](remote::HostLink::Work w) {
        auto id = link.run_job(jobs::JobKind::Machine, "screen", "step", std::move(w));
        return job_result(id);
    };
    ASSERT_TRUE(ask([](auto& lv, auto&) -> common::Outcome {
                    if (auto r = lv.start("screen"); !r) return common::err(r.error());
                    return std::string("ok");
                }).ok());
    std::string first_password;
    // Two rounds are needed to compare passwords: the first round stores the one it finds, and the
    // second must find a different one.
    for (int open = 0; open < 2; ++open) {
        auto opened = ask([](auto& lv, auto& m) { return remote::open_viewer(lv, m, "screen", "/usr/bin/remote-viewer"); });
        ASSERT_TRUE(opened.ok()) << opened.error();
        // SPICE itself lists the viewer as its client: the password was taken.
        ASSERT_TRUE(testing_support::eventually(
            [&] {
                // Asks QEMU itself. Its answer describes a channel, with a channel-type, only for
                // a client that is connected, so the word is absent until the viewer has got
                // through.
                return host->virsh("qemu-monitor-command screen '{\"execute\":\"query-spice\"}'").find("channel-type") !=
                       std::string::npos;
            },
            15s));
        EXPECT_EQ(host->ssh_connections(), 1) << "the console travels in the program's one SSH connection";
        // Without --security-info, virsh leaves passwords out of the XML and the search below
        // would find nothing.
        auto xml = host->virsh("dumpxml --security-info screen");
        auto at = xml.find("passwd='");
        ASSERT_NE(at, std::string::npos) << xml;
        // The marker passwd=' is 8 characters long, so the value starts at at + 8 and its length
        // is the closing quote's position less that start. With the marker at 10 and the closing
        // quote at 21, the value starts at 18 and is 3 characters long.
        auto password = xml.substr(at + 8, xml.find('\'', at + 8) - at - 8);
        EXPECT_EQ(password.size(), 24u);
        EXPECT_NE(password, "not-the-console-password") << "the defined password is replaced";
        if (open == 0) first_password = password;
        else EXPECT_NE(password, first_password) << "each open sets a new password";
    }
    remote::close_viewers(host->entry().id());
}

TEST_F(RemoteHostTest, CopyToHostSendsTheDiskSparselyAndTheCopyBoots) {
    NEED_HOST();
    host->undefine_all();
    trust(*host);
    // A local machine whose disk boots: GRUB's rescue image, grown so that most of it is a hole.
    testing_support::TempDir local;
    const auto disk = local / "traveller.qcow2";
    // The first element is the program and the rest are its arguments, so the list must not be
    // empty. True means that it both started and exited with success.
    auto run = [](std::vector<std::string> a) {
        platform::Command c;
        c.program = a.front();
        c.args.assign(a.begin() + 1, a.end());
        c.err = platform::Stdio::pipe();
        auto r = platform::run_capture(c);
        return r && r->status.success();
    };
    ASSERT_TRUE(run({"/usr/bin/qemu-img", "convert", "-O", "qcow2", "/usr/lib/grub-rescue/grub-rescue-usb.img",
                     disk.string()}));
    // This changes the size the guest sees, not how much data the file holds; the next command
    // makes the file itself longer.
    ASSERT_TRUE(run({"/usr/bin/qemu-img", "resize", "-q", disk.string(), "1G"}));
    ASSERT_TRUE(run({"/usr/bin/truncate", "-s", "512M", disk.string()}));  // a hole at the end of the file
    // Taken after the disk is fully prepared, so any later change to it would come from the copy.
    const auto before = std::filesystem::last_write_time(disk);
    vm_profile::VmProfile p;
    p.name = "traveller";
    p.qcow2_path = disk;
    p.ram_mb = 128;
    p.cpus = 1;
    p.cpu_model = "qemu64";
    remote::HostLink link(host->entry(), known_hosts(), 500ms);
    ASSERT_TRUE(view_is(link, [](const auto& v) { return v.status == remote::HostView::Status::Connected; }))
        << link.view()->error;
    // The request and the scratch path are captured by value in the jobs below, which run on other
    // threads than this one.
    const auto request = remote::copy_request(p);
    const auto scratch = local.path();
    // Cancelled before it starts: nothing stays on the host.
    auto cancelled = std::make_shared<jobs::Control>(true);
    cancelled->request_cancel();
    auto c1 = link.run_job(jobs::JobKind::Clone, "traveller", "Copy to Host",
                           [request, cancelled, scratch](remote::Libvirt& lv, remote::Master&) {
                               return remote::copy_to_host(lv, request, *cancelled, "/usr/bin/qemu-img", scratch);
                           });
    auto r1 = job_result(c1);
    ASSERT_FALSE(r1.ok());
    // rfind with position 0 matches only at the start, so the message has to begin with the word
    // and not just contain it.
    EXPECT_EQ(r1.error().rfind("Cancelled", 0), 0u) << r1.error();
    EXPECT_EQ(host->virsh("vol-list default").find("traveller"), std::string::npos);
    // A new control is needed, because the one above stays cancelled and would end this copy as
    // well.
    auto control = std::make_shared<jobs::Control>(true);
    auto c2 = link.run_job(jobs::JobKind::Clone, "traveller", "Copy to Host",
                           [request, control, scratch](remote::Libvirt& lv, remote::Master&) {
                               return remote::copy_to_host(lv, request, *control, "/usr/bin/qemu-img", scratch);
                           },
                           control, true);
    // The copy has a thread of its own: the host's other work goes on meanwhile.
    auto quick = link.ask<bool>([](remote::Libvirt& lv, remote::Master&) -> common::Result<bool> {
        return lv.domain_exists("nothing-by-this-name");
    });
    std::optional<common::Result<bool>> answer;
    EXPECT_TRUE(testing_support::eventually([&] { return quick.try_recv(answer) == tasks::Poll::Value; }, 10s));
    auto r2 = job_result(c2);
    ASSERT_TRUE(r2.ok()) << r2.error();
    ASSERT_TRUE(control->progress().has_value());
    // A finished copy must report itself complete; stopping short of the total would leave a
    // progress bar unfilled on a job that succeeded.
    EXPECT_EQ(control->progress()->done, control->progress()->total);
    // Sparse on the host as here: the hole was not written out.
    const auto copied = host->dir() / "pool" / "traveller.qcow2";
    ASSERT_TRUE(std::filesystem::exists(copied));
    EXPECT_EQ(std::filesystem::file_size(copied), std::filesystem::file_size(disk));
    struct stat st {};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    // file_size is the apparent length, 512 MiB here, while st_blocks counts the 512-byte units
    // really allocated. Less than 64 MiB, or 131,072 units, can be in use only if the hole was
    // kept.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ull << 20) << "the copy is sparse";
    EXPECT_EQ(std::filesystem::last_write_time(disk), before) << "the local machine is left as it was";
    auto xml = host->virsh("dumpxml traveller");
    // The profile's 128 MB arrive as 128 × 1024 = 131,072 KiB.
    EXPECT_NE(xml.find("<memory unit='KiB'>131072</memory>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("listen='127.0.0.1'"), std::string::npos);
    // The copy boots: GRUB's menu is in the display's text memory (a disk that did not boot would
    // show the firmware's "No bootable device" there instead).
    bool ok = false;
    host->virsh("start traveller", &ok);
    ASSERT_TRUE(ok);
    std::string screen;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            // A text screen of 80 by 25 cells takes two bytes per cell, so 4000 bytes from 0xb8000
            // cover all of it. vga_text turns them into 2000 characters without line breaks.
            screen = vga_text(host->virsh("qemu-monitor-command traveller --hmp 'xp /4000bc 0xb8000'"));
            return screen.find("GNU GRUB") != std::string::npos;
        },
        30s))
        << screen;
}

TEST_F(RemoteHostTest, AddHostInTheWindowAsksForAnUnknownKeyRefusesAChangedOneAndRemovesWithoutTouchingTheHost) {
    NEED_HOST();
    testing_support::ensure_runtime();
    host->undefine_all();
    host->define_domain("tree");
    app::VandryApp vapp;
    app_test::RecordingUi ui;
    // Draws one frame. The clicks and typing are put in after the reset, which would otherwise
    // wipe them, and before the drawing, which reads them.
    auto frame = [&](auto&& draw, std::function<void(app_test::RecordingUi&)> input = {}) {
        ui.reset();
        if (input) input(ui);
        draw(ui);
    };
    auto tree = [&](app_test::RecordingUi& u) { app::ui_remote_hosts(vapp, u); };
    auto form = [&](app_test::RecordingUi& u) { app::ui_add_host(vapp, u); };
    // Keeps drawing frames without input until some item contains the text. Answers from the host
    // arrive in the background and show only in a later frame, so one frame would not do.
    auto until = [&](auto&& draw, const std::string& text) {
        return testing_support::eventually(
            [&] {
                frame(draw);
                return std::any_of(ui.items.begin(), ui.items.end(),
                                   [&](const auto& i) { return i.text.find(text) != std::string::npos; });
            },
            30s);
    };
    frame(tree, [](auto& u) { u.clicks.insert("➕  Add Host…"); });
    ASSERT_TRUE(app::add_host_open(vapp));
    const auto port = std::to_string(host->port());
    // The form is filled in over two frames: the toggle is set in this one, and the key file's
    // path is typed in the next, when the form is drawn with the toggle on.
    frame(form, [&](auto& u) {
        u.typed = {{"##host_destination", "vandry-remote@127.0.0.1"}, {"##host_port", port}};
        u.toggles.insert("Use a key file instead of the SSH agent");
    });
    frame(form, [&](auto& u) {
        u.typed = {{"##host_key_file", host->user_key().string()}};
        u.clicks.insert("Add Host");
    });
    // Unknown: the fingerprint is shown, and nothing is added or trusted before the user says so.
    ASSERT_TRUE(until(form, "is not in your known_hosts"));
    EXPECT_TRUE(until(form, "SHA256:"));
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));
    EXPECT_TRUE(vapp.remote->links.empty());
    frame(form, [](auto& u) { u.clicks.insert("Trust and Add"); });
    EXPECT_FALSE(app::add_host_open(vapp));
    ASSERT_EQ(vapp.remote->links.size(), 1u);
    EXPECT_NE(testing_support::read_text(known_hosts()).find(host->host_key_line().substr(0, 20)), std::string::npos);
    // Read back from the saved file and not from the app's memory, so this shows that the host
    // would still be known to a new start.
    auto saved = remote::load_hosts(remote::hosts_file());
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0], host->entry());
    // The host's machines appear in the tree.
    ASSERT_TRUE(until(tree, "tree"));
    EXPECT_TRUE(until(tree, "shut off"));
    // Changed: the same host under another key is refused with the reason, and not added.
    testing_support::write_text(
        known_hosts(), "[127.0.0.1]:" + port +
                           " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGfakefakefakefakefakefakefakefakefakefakefake0\n");
    frame(tree, [](auto& u) { u.clicks.insert("➕  Add Host…"); });
    frame(form, [&](auto& u) {
        u.typed = {{"##host_destination", "vandry-remote@127.0.0.1"}, {"##host_port", port}};
        // The address is the same but the system daemon is chosen, so this entry is not the one
        // already saved, and the refusal has to come from the host key.
        u.toggles.insert("The host's system daemon (qemu:///system) instead of my session");
    });
    frame(form, [&](auto& u) { u.clicks.insert("Add Host"); });
    ASSERT_TRUE(until(form, "is not the one in"));
    EXPECT_EQ(vapp.remote->links.size(), 1u);
    app::close_add_host(vapp);
    // Remove Host asks, then forgets the host; the host keeps its machine.
    frame(tree, [](auto& u) { u.clicks.insert("Remove Host"); });
    // The click took effect in the frame before; this one has no input and draws the question that
    // followed from it.
    frame(tree);
    EXPECT_TRUE(ui.shows("Remove vandry-remote@127.0.0.1:" + port + " (session)?"));
    EXPECT_EQ(vapp.remote->links.size(), 1u) << "nothing is removed before the user confirms";
    frame(tree, [](auto& u) { u.clicks.insert("🗑  Remove Host"); });
    EXPECT_TRUE(vapp.remote->links.empty());
    auto after = remote::load_hosts(remote::hosts_file());
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->empty());
    // Asked over virsh's own SSH connection, since the link to the host is gone by now.
    EXPECT_NE(host->virsh("list --all --name").find("tree"), std::string::npos);
}

}  // namespace
