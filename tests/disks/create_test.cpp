// New machines: the profile with its port slot, and the create job with the real qemu-img.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "disk_fixtures.hpp"
#include "jobs/jobs.hpp"
#include "machines/create_vm.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;
namespace fs = std::filesystem;

// Exercises machine creation at two levels: vm_profile::new_profile turns a filled-in form into a
// profile with a port slot, and machines::create_vm carries the form through to a saved profile
// and a qcow2 image. Forms come from params_for, and profiles that should stand in the way are
// saved before the call under test. create() runs the job to its end and hands back both the job's
// outcome and the answer from its channel, so a test can compare them. Profiles and images live in
// a temporary home, but slot choice also depends on the ports in use on the host.
vm_profile::NewVmParams params_for(const std::string& name, std::uint32_t disk_gb = 1) {
    vm_profile::NewVmParams p;
    p.name = name;
    p.iso_path = "/isos/debian.iso";
    p.ram_mb = 2048;
    p.cpus = 3;
    p.disk_gb = disk_gb;
    p.extra_udp_hostfwds = {4437, 4434};
    return p;
}

void save_with_port(const std::string& name, std::uint16_t spice) {
    auto p = profile_for(name, vm_profile::vm_dir() / (name + ".qcow2"));
    p.spice_port = spice;
    p.ssh_host_port = vm_profile::port_bases().ssh;
    ASSERT_TRUE(vm_profile::save(p).ok());
}

// The two ways a job reports: outcome is what it returns, answer is what it sent on the channel.
// An empty answer means that nothing arrived.
struct Created {
    common::Outcome outcome;
    std::optional<common::Result<std::string>> answer;
};

// Blocks until the job is done, then polls the channel once without waiting, so the job must send
// its answer before it finishes. EXPECT is used because a gtest ASSERT cannot stand in a function
// that returns a value; after a miss the answer stays empty, so tests check it before
// dereferencing.
Created create(vm_profile::NewVmParams params) {
    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    Created c{block_on(machines::create_vm(std::move(params), std::move(tx))), std::nullopt};
    EXPECT_EQ(rx.try_recv(c.answer), tasks::Poll::Value) << "no answer on the channel";
    return c;
}

// Calls qemu-img by its fixed path, so an override set through tools does not reach it. The number
// is the capacity the guest sees, not the space the file takes on the host. If the tool cannot
// start, run_ok returns an empty string and the parse throws, which fails the test.
std::uint64_t real_virtual_size(const fs::path& image) {
    auto doc = nlohmann::json::parse(run_ok("/usr/bin/qemu-img", {"info", "--output=json", image.string()}));
    return doc.at("virtual-size").get<std::uint64_t>();
}

class CreateVm : public RuntimeTest {
protected:
    testing_support::TempHome home_;
    testing_support::OwnPortSlots slots_;
};

TEST_F(CreateVm, ProfileFieldsFollowTheForm) {
    auto p = vm_profile::new_profile(params_for("alpha", 40));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->name, "alpha");
    EXPECT_EQ(p->qcow2_path, vm_profile::vm_dir() / "alpha.qcow2");
    EXPECT_EQ(p->iso_path, fs::path("/isos/debian.iso"));
    EXPECT_EQ(p->ram_mb, 2048u);
    EXPECT_EQ(p->cpus, 3u);
    // The forwards keep the order of the form, 4437 before 4434, and are not sorted.
    EXPECT_EQ(p->extra_udp_hostfwds, (std::vector<std::uint16_t>{4437, 4434}));
    EXPECT_TRUE(p->extra_tcp_hostfwds.empty());
    EXPECT_TRUE(p->local_tcp_hostfwds.empty());
    EXPECT_FALSE(p->auto_start);
    EXPECT_EQ(p->cpu_model, "qemu64");
    EXPECT_FALSE(p->gpu_accel);
    EXPECT_EQ(p->notes, "disk requested at 40 GB");
}

// The program's own slots start at SPICE 5930 and SSH 2222; only a test's guard moves them, and
// its end puts them back.
TEST(PortBases, TheProgramsOwnUntilATestMovesThem) {
    EXPECT_EQ(vm_profile::port_bases().spice, 5930);
    EXPECT_EQ(vm_profile::port_bases().ssh, 2222);
    {
        testing_support::OwnPortSlots slots;
        EXPECT_EQ(vm_profile::port_bases().spice, slots.spice());
        EXPECT_EQ(vm_profile::port_bases().ssh, slots.ssh());
        EXPECT_LT(slots.ssh(), slots.spice());
    }
    EXPECT_EQ(vm_profile::port_bases().spice, 5930);
    EXPECT_EQ(vm_profile::port_bases().ssh, 2222);
}

TEST_F(CreateVm, PortSlots) {
    // Ports as offsets from the SPICE base; the new machine's slot.
    struct Case {
        std::vector<int> existing;
        int slot;
    };
    const Case cases[] = {
        {{}, 0},
        {{0}, 1},
        {{0, 5}, 6},  // gaps are not reused
        {{-930}, 1},  // below the base counts as slot 0
        {{-930, -830}, 1},
    };
    for (const auto& c : cases) {
        testing_support::TempHome home;
        for (std::size_t i = 0; i < c.existing.size(); ++i)
            save_with_port("m" + std::to_string(i), static_cast<std::uint16_t>(slots_.spice() + c.existing[i]));
        auto p = vm_profile::new_profile(params_for("next"));
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p->spice_port, slots_.spice(c.slot)) << ::testing::PrintToString(c.existing);
        EXPECT_EQ(p->ssh_host_port, slots_.ssh(c.slot)) << ::testing::PrintToString(c.existing);
    }
}

// A slot is taken only when neither of its ports is used by any profile, for anything, nor held on
// this host: SSH ports of hand-edited profiles and forwards count as much as SPICE ports.
TEST_F(CreateVm, SlotsSkipPortsInUse) {
    save_with_port("a", slots_.spice(0));
    auto b = profile_for("b", vm_profile::vm_dir() / "b.qcow2");
    b.spice_port = static_cast<std::uint16_t>(slots_.spice() - 930);
    b.ssh_host_port = slots_.ssh(1);
    b.local_tcp_hostfwds = {slots_.spice(2)};
    ASSERT_TRUE(vm_profile::save(b).ok());
    auto p = vm_profile::new_profile(params_for("next"));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->spice_port, slots_.spice(3));
    EXPECT_EQ(p->ssh_host_port, slots_.ssh(3));

    // A program listening on the next slot's SSH port pushes the machine one slot on.
    auto listener = testing_support::listen_on_loopback(slots_.ssh(3));
    ASSERT_TRUE(listener) << "port " << slots_.ssh(3) << " is taken on this host already";
    auto q = vm_profile::new_profile(params_for("next"));
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q->spice_port, slots_.spice(4));
    EXPECT_EQ(q->ssh_host_port, slots_.ssh(4));
}

// A name whose files could never be made or whose monitor could never be reached is refused
// before the disk tool runs, with the limit it passes.
TEST_F(CreateVm, NameThatCanNeverWorkIsRefusedBeforeAnyFile) {
    // 260 characters exceed the 255 bytes Linux allows for one file name. 90 characters fit within
    // that, so the second name has to be caught by the monitor's limit instead.
    for (const std::string& name : {std::string(260, 'n'), std::string(90, 'm')}) {
        auto why = vm_profile::name_problem(name);
        ASSERT_TRUE(why) << name.size();
        auto c = create(params_for(name));
        ASSERT_FALSE(c.outcome.ok());
        EXPECT_EQ(c.outcome.error(), *why);
        // The folder may be missing or empty: what counts is that no image was left in it.
        EXPECT_TRUE(!fs::exists(vm_profile::vm_dir()) || fs::is_empty(vm_profile::vm_dir())) << name.size();
    }
}

TEST_F(CreateVm, FirstMachineOnAFreshInstallation) {
    ASSERT_FALSE(fs::exists(vm_profile::vm_dir()));
    auto c = create(params_for("first", 2));
    ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
    EXPECT_EQ(c.outcome.value(), "Created first (2 GB)");
    ASSERT_TRUE(c.answer && c.answer->ok());
    EXPECT_EQ(c.answer->value(), "first");

    auto saved = vm_profile::load("first");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->spice_port, slots_.spice(0));
    EXPECT_EQ(saved->ssh_host_port, slots_.ssh(0));
    EXPECT_EQ(saved->notes, "disk requested at 2 GB");
    EXPECT_EQ(saved->qcow2_path, vm_profile::vm_dir() / "first.qcow2");
    EXPECT_EQ(real_virtual_size(saved->qcow2_path), 2ull << 30);
}

TEST_F(CreateVm, NextToExistingMachinesTakesTheNextSlot) {
    save_with_port("a", slots_.spice(0));
    save_with_port("b", slots_.spice(5));
    auto c = create(params_for("third"));
    ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
    auto saved = vm_profile::load("third");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->spice_port, slots_.spice(6));
    EXPECT_EQ(saved->ssh_host_port, slots_.ssh(6));
    EXPECT_EQ(real_virtual_size(saved->qcow2_path), 1ull << 30);
}

// Each refusal reaches both the channel and the job, and changes nothing on disk.
TEST_F(CreateVm, RefusalsChangeNothing) {
    fs::create_directories(vm_profile::vm_dir());
    testing_support::write_text(vm_profile::vm_dir() / "orphan.qcow2", "somebody's disk");
    save_with_port("taken", slots_.spice(0));
    struct Case {
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"orphan", "A disk image already exists at " + (vm_profile::vm_dir() / "orphan.qcow2").string() +
                       " — it was left untouched and no machine was created"},
        {"taken", "Name must be unique and only contain letters, numbers, '-' or '_'."},
        {"../escape", "Name must be unique and only contain letters, numbers, '-' or '_'."},
        {"", "Name must be unique and only contain letters, numbers, '-' or '_'."},
    };
    auto before = vm_profile::list();
    for (const auto& c : cases) {
        auto out = create(params_for(c.name));
        ASSERT_FALSE(out.outcome.ok()) << c.name;
        EXPECT_EQ(out.outcome.error(), c.error);
        ASSERT_TRUE(out.answer && !out.answer->ok());
        EXPECT_EQ(out.answer->error(), c.error);
    }
    EXPECT_EQ(vm_profile::list(), before);
    EXPECT_EQ(testing_support::read_text(vm_profile::vm_dir() / "orphan.qcow2"), "somebody's disk");
    EXPECT_FALSE(fs::exists(home_.home() / "escape.qcow2"));
}

// The real disk tool writes into the file the job claimed owner-only and leaves its mode alone, so
// a new disk is the owner's alone whatever the umask, one that would open it to everyone included;
// an image or a dangling link already at the name is still refused and left as it was.
TEST_F(CreateVm, DiskIsOwnerOnlyWhateverTheUmask) {
    // Made first: under the strictest mask below a new folder would be closed to its owner.
    fs::create_directories(vm_profile::vm_dir());
    fs::create_directories(vm_profile::profiles_dir());
    // With mask 0277 a file created with mode 0600 would come out as 0400, and with mask 0 nothing
    // is taken away from the requested mode. Getting 0600 under each mask shows that the result
    // does not hang on the umask.
    for (mode_t mask : {0000, 0022, 0277}) {
        UmaskGuard umask(mask);
        // to_string prints the mask in decimal, so 0022 gives private18 and 0277 gives private191.
        // The names differ, so no round meets the image of an earlier one.
        auto name = "private" + std::to_string(mask);
        auto c = create(params_for(name));
        ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
        auto image = vm_profile::vm_dir() / (name + ".qcow2");
        EXPECT_EQ(mode_of(image), 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(real_virtual_size(image), 1ull << 30);
    }

    UmaskGuard open_to_all(0);
    testing_support::write_text(vm_profile::vm_dir() / "orphan.qcow2", "somebody's disk");
    // Sets a known mode that differs from 0600, so the check at the end would notice if the
    // refused job had tightened it.
    fs::permissions(vm_profile::vm_dir() / "orphan.qcow2", fs::perms(0644));
    // The link's target does not exist, so a look-up that follows links would report the name as
    // free, and writing through the link would create "nowhere". The last two checks make sure
    // that neither the link nor its target was touched.
    fs::create_symlink(vm_profile::vm_dir() / "nowhere", vm_profile::vm_dir() / "linked.qcow2");
    for (std::string name : {"orphan", "linked"}) {
        auto image = vm_profile::vm_dir() / (name + ".qcow2");
        auto out = create(params_for(name));
        ASSERT_FALSE(out.outcome.ok()) << name;
        EXPECT_EQ(out.outcome.error(), "A disk image already exists at " + image.string() +
                                           " — it was left untouched and no machine was created");
        EXPECT_FALSE(vm_profile::load(name).has_value());
    }
    EXPECT_EQ(testing_support::read_text(vm_profile::vm_dir() / "orphan.qcow2"), "somebody's disk");
    EXPECT_EQ(mode_of(vm_profile::vm_dir() / "orphan.qcow2"), 0644u);
    EXPECT_TRUE(fs::is_symlink(vm_profile::vm_dir() / "linked.qcow2"));
    EXPECT_FALSE(fs::exists(vm_profile::vm_dir() / "nowhere"));
}

// A profile that names the place the new disk would take, however it spells it, keeps that place:
// nothing is made, neither the disk nor the profile.
TEST_F(CreateVm, DiskAnotherProfileUsesIsRefusedBeforeAnythingIsMade) {
    const fs::path links = home_.home() / "links";
    fs::create_directories(links);
    struct Case {
        std::string name;
        fs::path spelled;  // how the other profile names the new machine's disk
    };
    const Case cases[] = {
        {"plain", vm_profile::vm_dir() / "plain.qcow2"},
        {"dots", vm_profile::vm_dir() / "." / "sub" / ".." / "dots.qcow2"},
        {"doubled", fs::path(vm_profile::vm_dir().string() + "//doubled.qcow2")},
        {"linked", links / "linked.qcow2"},
    };
    fs::create_symlink(vm_profile::vm_dir() / "linked.qcow2", links / "linked.qcow2");
    std::uint16_t port = slots_.spice(0);
    for (const auto& c : cases) {
        auto holder = profile_for("holder-" + c.name, c.spelled);
        holder.spice_port = port++;
        ASSERT_TRUE(vm_profile::save(holder).ok());
        auto before = vm_profile::list();
        auto out = create(params_for(c.name));
        const std::string expected = c.name + "'s disk " + (vm_profile::vm_dir() / (c.name + ".qcow2")).string() +
                                     " is already the disk of holder-" + c.name + " — no machine was created";
        ASSERT_FALSE(out.outcome.ok()) << c.name;
        EXPECT_EQ(out.outcome.error(), expected);
        ASSERT_TRUE(out.answer && !out.answer->ok());
        EXPECT_EQ(out.answer->error(), expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(vm_profile::vm_dir() / (c.name + ".qcow2")))) << c.name;
        EXPECT_EQ(vm_profile::list(), before);
    }
    EXPECT_EQ(machines::disk_taken_reason("linked", vm_profile::vm_dir() / "linked.qcow2", vm_profile::list()),
              "linked's disk " + (vm_profile::vm_dir() / "linked.qcow2").string() +
                  " is already the disk of holder-linked");
    EXPECT_FALSE(machines::disk_taken_reason("holder-plain", vm_profile::vm_dir() / "plain.qcow2", vm_profile::list()))
        << "a machine's own disk is not taken from it";
    EXPECT_TRUE(create(params_for("free")).outcome.ok()) << "a disk nobody names is made as before";
}

TEST_F(CreateVm, NoSlotPast65535) {
    // One past 65535 does not fit a 16-bit port and would wrap to 0, so the sum has to be made in
    // a wider type; the 65536 in the message shows that it is. SPICE runs out before SSH because
    // its base is higher: SPICE port 65535 is slot 59605, whose SSH port is only 61827.
    save_with_port("top", 65535);
    auto p = vm_profile::new_profile(params_for("over"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "no port slot left: the next SPICE port would be 65536, above 65535");
    auto c = create(params_for("over"));
    EXPECT_EQ(c.outcome.error(), p.error());
    EXPECT_FALSE(fs::exists(vm_profile::vm_dir() / "over.qcow2"));

    save_with_port("top", 65534);  // the last slot is still usable
    auto last = vm_profile::new_profile(params_for("over"));
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->spice_port, 65535);
}

TEST_F(CreateVm, DiskToolFailureLeavesNoImageAndNoProfile) {
    // The fake prints the error and exits with 1 in place of the real tool. The trailing newline
    // of its text is gone from the outcome.
    FakeQemuImg fake(std::nullopt, "qemu-img: first.qcow2: disk full\n", 1);
    auto c = create(params_for("first"));
    ASSERT_FALSE(c.outcome.ok());
    EXPECT_EQ(c.outcome.error(), "qemu-img: first.qcow2: disk full");
    // Read before the retry, so it holds the first attempt alone: one create call, with the size
    // passed as "1G" and the path as a single argument.
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                                {"create", "-f", "qcow2", (vm_profile::vm_dir() / "first.qcow2").string(), "1G"}}));
    EXPECT_FALSE(fs::exists(vm_profile::vm_dir() / "first.qcow2"));
    EXPECT_FALSE(vm_profile::load("first").has_value());
    auto retry = create(params_for("first"));  // nothing left behind blocks a second attempt
    // The tool's own error comes back, not the "already exists" refusal, so the second attempt got
    // past the file and name checks.
    EXPECT_EQ(retry.outcome.error(), "qemu-img: first.qcow2: disk full");
}

TEST_F(CreateVm, JobIsRecordedUnderTheTrimmedName) {
    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    machines::start_create_job(params_for("  spaced\t"), std::move(tx));
    std::optional<common::Result<std::string>> answer;
    // start_create_job returns without waiting for the job, so the channel is polled until the
    // answer arrives.
    ASSERT_TRUE(testing_support::eventually([&] { return rx.try_recv(answer) == tasks::Poll::Value; },
                                            std::chrono::seconds(20)));
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(), "spaced");
    std::optional<jobs::Job> job;
    // The answer is sent before the job ends, so the job may still be listed as Running at this
    // point. The second wait skips that state and copies the entry once it has settled, matching
    // on kind and target to pass over other jobs.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            for (auto& j : jobs::snapshot())
                if (j.kind == jobs::JobKind::Create && j.target == "spaced" && j.state != jobs::JobState::Running)
                    job = j;
            return job.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(job->description, "Create VM");
    EXPECT_EQ(job->state, jobs::JobState::Succeeded);
    EXPECT_EQ(job->result, "Created spaced (1 GB)");
    EXPECT_TRUE(vm_profile::load("spaced").has_value());
}

}  // namespace
