// What the remote-host tree and pages decide, without a display.
#include <gtest/gtest.h>

#include "app/remote_present.hpp"
#include "remote/copy_to_host.hpp"

namespace {

using S = remote::DomainState;

// Fills in only name, state and reason; the other fields keep their defaults, so a test about
// uptime sets those itself.
remote::RemoteMachine machine(S state, int reason = 1) {
    remote::RemoteMachine m;
    m.info.name = "vm";
    m.info.state = state;
    m.info.reason = reason;
    return m;
}

TEST(RemotePresent, TheRailFollowsTheDomainAndTheHost) {
    remote::HostView up;
    up.status = remote::HostView::Status::Connected;
    // Each row gives the flags in the order they are declared below the state. Paused, for
    // example, reads as no start and no shut down, then force off and viewer, then no checkpoint.
    struct Case {
        S state;
        bool start, shut_down, force_off, viewer, checkpoint;
    } cases[] = {
        {S::ShutOff, true, false, false, false, true},
        {S::Running, false, true, true, true, true},
        {S::Paused, false, false, true, true, false},
        {S::ShuttingDown, false, false, true, false, false},
        {S::Crashed, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto m = machine(c.state);
        auto r = app::remote_rail(up, &m);
        EXPECT_EQ(r.start, c.start) << static_cast<int>(c.state);
        EXPECT_EQ(r.shut_down, c.shut_down) << static_cast<int>(c.state);
        EXPECT_EQ(r.force_off, c.force_off) << static_cast<int>(c.state);
        EXPECT_EQ(r.viewer, c.viewer) << static_cast<int>(c.state);
        EXPECT_EQ(r.checkpoint, c.checkpoint) << static_cast<int>(c.state);
    }
    // A host out of reach offers nothing and says why.
    remote::HostView down;
    down.status = remote::HostView::Status::Unreachable;
    down.unreachable_since = std::chrono::system_clock::now();
    down.error = "Connection refused";
    // On a connected host, Running offers shut down, force off and the viewer, so their absence
    // here can only come from the host's status.
    auto m = machine(S::Running);
    auto r = app::remote_rail(down, &m);
    EXPECT_FALSE(r.shut_down || r.force_off || r.viewer || r.start);
    // The time in the note differs on each run, so only the words before and after it are matched.
    EXPECT_NE(r.note.find("not reachable since "), std::string::npos) << r.note;
    EXPECT_NE(r.note.find(", retrying: Connection refused"), std::string::npos) << r.note;
}

TEST(RemotePresent, StatesShowAsLocalMachinesDo) {
    EXPECT_EQ(app::remote_status(machine(S::Running).info).kind, machines::VmStatus::Kind::Running);
    EXPECT_EQ(app::remote_status(machine(S::ShutOff).info).kind, machines::VmStatus::Kind::Stopped);
    EXPECT_EQ(app::remote_status(machine(S::ShuttingDown).info).kind, machines::VmStatus::Kind::ShuttingDown);
    EXPECT_EQ(app::remote_status(machine(S::Crashed).info).kind, machines::VmStatus::Kind::Failed);
    auto m = machine(S::Running);
    // 65 seconds is one minute and five seconds, hence 00:01:05. Until the start itself has been
    // seen, that is only a lower bound, and the text says "at least".
    m.seen_running_since = std::chrono::steady_clock::now() - std::chrono::seconds(65);
    EXPECT_EQ(app::remote_uptime(m, std::chrono::steady_clock::now()), "at least 00:01:05");
    // With the start seen, the same span counts as the exact uptime and the prefix goes.
    m.seen_start = true;
    EXPECT_EQ(app::remote_uptime(m, std::chrono::steady_clock::now()), "00:01:05");
}

TEST(RemotePresent, TheCopiedDomainKeepsItsDisplayOnTheHostsLoopbackBehindAPassword) {
    remote::CopyRequest request;
    // The name holds a character that XML reserves, so it must come out as a&lt;b or the document
    // would not parse.
    request.name = "a<b";
    request.ram_mb = 2048;
    request.cpus = 2;
    request.cpu_model = "Broadwell";
    // This one setting shows up in three places checked below: the efi firmware, the secure loader
    // with its NVRAM file, and SMM switched on.
    request.firmware = vm_profile::Firmware::UefiSecure;
    remote::DomainPlan plan;
    plan.disk_path = "/pool/a.qcow2";
    plan.nvram_path = "/pool/a.vars.fd";
    plan.spice_password = "pw";
    auto xml = remote::domain_xml(request, plan);
    EXPECT_NE(xml.find("<name>a&lt;b</name>"), std::string::npos);
    EXPECT_NE(xml.find("<memory unit='MiB'>2048</memory><vcpu>2</vcpu>"), std::string::npos);
    EXPECT_NE(xml.find("<model fallback='allow'>Broadwell</model>"), std::string::npos);
    EXPECT_NE(xml.find("<os firmware='efi'>"), std::string::npos);
    EXPECT_NE(xml.find("<loader secure='yes'/><nvram>/pool/a.vars.fd</nvram>"), std::string::npos);
    EXPECT_NE(xml.find("<smm state='on'/>"), std::string::npos);
    EXPECT_NE(xml.find("listen='127.0.0.1' passwd='pw'"), std::string::npos);
    EXPECT_NE(xml.find("<interface type='user'>"), std::string::npos) << "no network on the host: user networking";
    // Request and plan are otherwise unchanged, so the network name alone moves the interface from
    // user networking to a named network.
    plan.network = "default";
    EXPECT_NE(remote::domain_xml(request, plan).find("<source network='default'/>"), std::string::npos);
}

}  // namespace
