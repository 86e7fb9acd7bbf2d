// Clone, import, restore and delete with the real tools on real images: what each makes, what each
// leaves alone, and what a refusal, a failure half-way or a cancel leaves behind (nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "disk_fixtures.hpp"
#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "platform/trash.hpp"
#include "machines/backup.hpp"
#include "machines/clone.hpp"
#include "machines/delete_machine.hpp"
#include "machines/import_disk.hpp"
#include "machines/launch.hpp"
#include "machines/restore.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;
namespace fs = std::filesystem;
using Answer = common::Result<std::string>;

// sha256sum prints 64 hex digits, then the file name, so the first 64 characters are the digest.
// It covers the bytes of the file itself: for a qcow2 an equal digest means the container is
// identical, not merely what a guest would read from it.
std::string sha256(const fs::path& p) { return run_ok("/usr/bin/sha256sum", {p.string()}).substr(0, 64); }

// st_blocks counts allocated units of 512 bytes, while the file size counts holes as well, so
// comparing the two shows whether a copy stayed sparse.
std::uint64_t blocks_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_blocks);
}

// Every entry of the folder, hidden temporaries included.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    // The error_code form makes a folder that does not exist list as empty instead of throwing.
    // The checks that the trash holds nothing rely on this, because its folder may not have been
    // created yet.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// The hook is global while the lambdas put in it capture locals of a test by reference. Clearing
// it in the destructor keeps a later copy from calling into a scope that has ended, so declare the
// observer after whatever its lambda captures.
struct CopyObserver {
    explicit CopyObserver(std::function<void()> f) { platform::testing::set_copy_observer(std::move(f)); }
    ~CopyObserver() { platform::testing::set_copy_observer({}); }
};

// The file-size limit stands in for a full disk, for this process and the tools it starts.
struct FileSizeLimit {
    // Writing past the limit raises SIGXFSZ, which kills the process by default. With the signal
    // ignored, the write fails with EFBIG instead, which is error 27 on Linux. An ignored signal
    // stays ignored across exec, so a qemu-img started meanwhile also reports the error rather
    // than dying.
    explicit FileSizeLimit(rlim_t bytes) : handler(::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // Lowering just the soft limit leaves the hard one where it was, so the destructor can
        // raise the soft limit again without privileges.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit is lifted before the signal handler comes back. In the other order there would be
    // a moment when a long write could kill the test process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, handler);
    }
    rlimit old{};
    sighandler_t handler;
};

// Each test gets fresh members, so machines, ports and trash do not carry over from one test to
// the next. SetUp runs after the members are built, which means the machines folder is looked up
// and created with the temporary environment already in force.
class Lifecycle : public RuntimeTest {
protected:
    void SetUp() override { fs::create_directories(vm_profile::vm_dir()); }
    testing_support::OwnPortSlots slots_;

    // A saved machine whose qcow2 has 4 MiB of 0xab at 0 and 2 MiB of 0xcd at 100 MiB.
    vm_profile::VmProfile make_machine(const std::string& name, const std::string& size = "128M") {
        // The disk is named after the machine and lies directly in the machines folder, the same
        // layout the tests later expect of clones and imports.
        auto p = profile_for(name, vm_profile::vm_dir() / (name + ".qcow2"));
        // The extra forward and the notes are there to differ from what a clone should get: the
        // clone test expects the forward to be dropped and the notes to be replaced.
        p.extra_udp_hostfwds = {4434};
        p.notes = "the original";
        // Preallocated metadata makes the file about as long as the virtual disk while the data
        // clusters remain holes. A copy that fills holes in therefore shows up clearly in the
        // allocated blocks.
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", "-o", "preallocation=metadata",
                                     p.qcow2_path.string(), size});
        guest_write(p.qcow2_path, "0xab", "0", "4M");
        guest_write(p.qcow2_path, "0xcd", "100M", "2M");
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a profile.
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }

    // Follows from XDG_DATA_HOME, which the fixture points at its own temporary folder. Trashed
    // data lies under "files" and the matching records under "info".
    fs::path trash() const { return data_home_ / "Trash"; }

    testing_support::TempHome home_;
    testing_support::TempDir data_home_;
    // Must be declared after data_home_, whose path it reads. Members are destroyed in reverse, so
    // the variable is put back before the folder it names is removed.
    EnvGuard xdg_data_{"XDG_DATA_HOME", data_home_.path().string()};
};

// For tests that look just at the outcome: the receiving end stays alive until the call returns,
// but the answer sent to it is not read.
common::Outcome clone(const vm_profile::VmProfile& source, const std::string& name,
                      jobs::ControlPtr control = nullptr) {
    auto [tx, rx] = tasks::oneshot<Answer>();
    return block_on(machines::clone_machine(source, name, {}, std::move(control), std::move(tx)));
}

// --- clone ---

TEST_F(Lifecycle, CloneCopiesTheDiskSparselyToANewMachineOnTheNextPorts) {
    auto src = make_machine("web");
    auto [tx, rx] = tasks::oneshot<Answer>();
    auto out = block_on(machines::clone_machine(src, "web2", {}, nullptr, std::move(tx)));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), "Cloned web to web2");
    std::optional<Answer> sent;
    // The operation has finished by now, so the answer must already be waiting and a single poll
    // is enough.
    ASSERT_EQ(rx.try_recv(sent), tasks::Poll::Value);
    EXPECT_EQ(sent->value(), "web2");

    auto made = vm_profile::load("web2");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->qcow2_path, vm_profile::vm_dir() / "web2.qcow2");
    EXPECT_EQ(made->spice_port, slots_.spice(1));
    EXPECT_EQ(made->ssh_host_port, slots_.ssh(1));
    EXPECT_EQ(made->notes, "cloned from web");
    EXPECT_EQ(made->ram_mb, src.ram_mb);
    EXPECT_TRUE(made->extra_udp_hostfwds.empty()) << "the source forwards these ports already";
    // Equal digests show a byte-for-byte copy, not a conversion. Holes do not disturb this, since
    // they read back as zeros.
    EXPECT_EQ(sha256(made->qcow2_path), sha256(src.qcow2_path));
    EXPECT_TRUE(guest_reads(made->qcow2_path, "0xcd", "100M", "2M"));
    // With a 128 MiB image the bound is roughly 16 MiB. The guest data is 4 + 2 = 6 MiB plus a
    // little metadata, which fits, whereas a copy with its holes filled in would occupy about 128
    // MiB.
    EXPECT_LT(blocks_of(made->qcow2_path) * 512, fs::file_size(made->qcow2_path) / 8) << "holes were filled in";
    EXPECT_EQ(mode_of(made->qcow2_path), 0600u);
    EXPECT_EQ(*vm_profile::load("web"), src) << "the source profile changed";
}

// Refusals leave no disk and no profile behind, and touch nothing already there.
TEST_F(Lifecycle, CloneRefusalsMakeNothing) {
    auto src = make_machine("base");
    testing_support::write_text(vm_profile::vm_dir() / "taken.qcow2", "somebody's file");
    // The cases cover a name with a space, the source's own name, a source that is running, and a
    // name no profile uses but whose disk file already exists. The last one shows that looking at
    // the profiles alone would not be enough to protect a file.
    struct Case {
        std::string name;
        std::optional<machines::VmStatus> status;
        std::string error_part;
    } cases[] = {
        {"bad name", std::nullopt, "Name must be unique"},
        {"base", std::nullopt, "Name must be unique"},
        {"fresh", machines::VmStatus::running(), "base is running"},
        {"taken", std::nullopt, "A disk image already exists at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a status set for one case is undone before the next.
        // Otherwise "taken" would be refused because base is running, and the check for an
        // existing disk would not be reached.
        std::optional<StatusGuard> guard;
        if (c.status) guard.emplace("base", *c.status);
        const auto before = names_in(vm_profile::vm_dir());
        auto out = clone(src, c.name);
        ASSERT_FALSE(out.ok());
        EXPECT_NE(out.error().find(c.error_part), std::string::npos) << out.error();
        EXPECT_EQ(names_in(vm_profile::vm_dir()), before);
        EXPECT_EQ(testing_support::read_text(vm_profile::vm_dir() / "taken.qcow2"), "somebody's file");
    }
    // The one profile left is base itself.
    EXPECT_EQ(vm_profile::list().size(), 1u);
}

// A full disk half-way, a source that vanishes while it is read, and a cancel: no clone at all.
TEST_F(Lifecycle, CloneThatCannotFinishLeavesNoDiskAndNoProfile) {
    auto src = make_machine("orig");
    const auto before = names_in(vm_profile::vm_dir());
    {
        // 2 << 20 is 2 MiB, far below the length of the 128 MiB image, so the copy cannot
        // complete. The inner block ends the limit before anything else is written.
        FileSizeLimit limit(2 << 20);
        auto out = clone(src, "full");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "clone copy failed: File too large (os error 27)");
    }
    EXPECT_EQ(names_in(vm_profile::vm_dir()), before);
    {
        const auto kept = vm_profile::vm_dir() / "kept.qcow2";
        // A file that is already open can still be read after a rename, so the copy itself would
        // not fail on this. The clone has to notice that the source's path no longer leads to the
        // disk.
        CopyObserver vanish([&] { fs::rename(src.qcow2_path, kept); });
        auto out = clone(src, "gone");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), src.qcow2_path.string() + " went away while it was copied — no machine was created");
        // Moving the disk back is needed for the folder comparison that follows, which would
        // otherwise find kept.qcow2 in place of orig.qcow2.
        fs::rename(kept, src.qcow2_path);
    }
    EXPECT_EQ(names_in(vm_profile::vm_dir()), before);
    EXPECT_FALSE(vm_profile::load("full") || vm_profile::load("gone"));
}

// A 6 GiB image with data at both ends: the cancel asked for while the copy runs stops it after
// its first step, long before the end, and takes the partial copy away.
TEST_F(Lifecycle, CancelMidCopyOfALargeSparseImageRemovesThePartialCopy) {
    auto src = make_machine("large", "6G");
    guest_write(src.qcow2_path, "0x11", "5G", "256M");
    auto control = std::make_shared<jobs::Control>(true);
    std::atomic<int> reports{0};
    // The request comes from inside the copy, so the cancel lands mid-copy by construction and
    // does not depend on timing.
    CopyObserver asks([&] { control->request_cancel(); });
    const auto before = names_in(vm_profile::vm_dir());
    auto out = clone(src, "copy", control);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Cancelled: the partial copy was removed");
    EXPECT_EQ(names_in(vm_profile::vm_dir()), before);
    EXPECT_FALSE(vm_profile::load("copy"));
    // Progress must have been reported at least once, which proves that the copy had started.
    // Together with done below total it rules out both a cancel before the first step and one
    // after the last.
    ASSERT_TRUE(control->progress());
    EXPECT_LT(control->progress()->done, control->progress()->total) << "the copy ran to its end";
}

// --- import ---

TEST(ConvertProgressLines, LatestWholePercentageOfEachPiece) {
    // The parser carries state between calls. The first piece yields 0.0 and ends in "(4.0"; the
    // second begins with "0/100%)", and the two join to 4.00. A parser that looked at each piece
    // alone would lose that value.
    machines::ConvertProgress p;
    EXPECT_EQ(p.feed("    (0.00/100%)\r    (4.0"), 0.0);
    EXPECT_EQ(p.feed("0/100%)\r"), 4.0) << "a line split across two pieces";
    // Two complete percentages arrive in one piece and the later one wins, as the earlier is
    // already out of date.
    EXPECT_EQ(p.feed("    (12.34/100%)\r    (16.00/100%)\r"), 16.0);
    EXPECT_EQ(p.feed("no progress here\n"), std::nullopt);
    EXPECT_EQ(p.feed("    (100.00/100%)\n"), 100.0);
    // Text that is no number and a value above 100 both give nothing, so garbled output cannot
    // move the progress.
    EXPECT_EQ(p.feed("    (x/100%)\r    (150/100%)\r"), std::nullopt);
}

// Keeps the outcome of the job apart from the answer sent to whoever waits for it, since the tests
// check both. An empty "sent" means that no answer arrived.
struct Imported {
    common::Outcome out;
    std::optional<Answer> sent;
};

Imported import_as(const std::string& name, const fs::path& source, jobs::ControlPtr control = nullptr) {
    vm_profile::NewVmParams params;
    params.name = name;
    params.ram_mb = 1024;
    auto [tx, rx] = tasks::oneshot<Answer>();
    // The import runs to its end before the poll on the next line, so an answer that was sent is
    // already there. The result of the poll is not checked here because callers test "sent"
    // themselves.
    Imported r{block_on(machines::import_machine(params, source, std::move(control), std::move(tx))), std::nullopt};
    rx.try_recv(r.sent);
    return r;
}

// Raw and vmdk images made by qemu-img become qcow2 disks in the machines folder with the same
// guest content; the source is read only.
TEST_F(Lifecycle, ImportConvertsRawAndVmdkToANewQcow2LeavingTheSourceAlone) {
    testing_support::TempDir outside;
    for (const std::string format : {"raw", "vmdk"}) {
        SCOPED_TRACE(format);
        auto source = outside / ("disk." + format);
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", format, source.string(), "64M"});
        // The format is named explicitly so that qemu-io does not have to guess it, which matters
        // for raw images: they have no header to recognise.
        run_ok("/usr/bin/qemu-io", {"-f", format, "-c", "write -P 0x5a 1M 3M", source.string()});
        const auto before = sha256(source);
        const std::string name = "from-" + format;
        auto r = import_as(name, source);
        ASSERT_TRUE(r.out.ok()) << r.out.error();
        EXPECT_EQ(r.out.value(), "Imported " + name + " from " + source.string());
        ASSERT_TRUE(r.sent && r.sent->ok());
        auto p = vm_profile::load(name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->qcow2_path, vm_profile::vm_dir() / (name + ".qcow2"));
        EXPECT_EQ(p->notes, "imported from " + source.string() + " (" + format + ", 64.0 MB virtual)");
        EXPECT_EQ(run_ok("/usr/bin/qemu-img", {"info", "--output=json", p->qcow2_path.string()})
                      .find("\"format\": \"qcow2\"") != std::string::npos,
                  true);
        EXPECT_TRUE(guest_reads(p->qcow2_path, "0x5a", "1M", "3M"));
        // The first MiB was never written, so it must not read as the pattern. This catches data
        // landing at the wrong offset and a guest_reads that would agree to anything.
        EXPECT_FALSE(guest_reads(p->qcow2_path, "0x5a", "0", "1M"));
        EXPECT_EQ(mode_of(p->qcow2_path), 0600u);
        EXPECT_EQ(sha256(source), before) << "the source was changed";
    }
}

TEST_F(Lifecycle, ImportOfAQcow2UsesItInPlaceUnchanged) {
    testing_support::TempDir outside;
    auto source = outside / "mine.qcow2";
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", source.string(), "1G"});
    guest_write(source, "0x77", "0", "1M");
    const auto before = sha256(source);
    const auto folder_before = names_in(vm_profile::vm_dir());
    auto r = import_as("inplace", source);
    ASSERT_TRUE(r.out.ok()) << r.out.error();
    auto p = vm_profile::load("inplace");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->qcow2_path, source);
    EXPECT_EQ(p->notes, "uses the existing disk " + source.string() + " (1.0 GB virtual)");
    EXPECT_EQ(sha256(source), before);
    auto after = names_in(vm_profile::vm_dir());
    // Saving the profile creates the "profiles" folder, which did not exist when the first listing
    // was taken. With that entry removed, anything else new would be a copy of the disk.
    after.erase("profiles");
    EXPECT_EQ(after, folder_before) << "a copy was made";
}

// What cannot be a machine's disk ends the job with a clear message and leaves nothing: a text
// file, an image a running QEMU holds, a conversion onto a full disk, and a cancel.
TEST_F(Lifecycle, ImportRefusalsAndFailuresLeaveNothing) {
    testing_support::TempDir outside;
    auto text = outside / "notes.img";
    // The text is 16 bytes long, which is no multiple of 512. Raw images carry no signature, so
    // the size is what gives this file away.
    testing_support::write_text(text, "just some words\n");
    auto r = import_as("words", text);
    ASSERT_FALSE(r.out.ok());
    EXPECT_EQ(r.out.error(), text.string() + " is not a disk image: its 16 bytes are no whole number of 512-byte "
                                            "sectors — no machine was created");
    // A refusal is also sent as an answer, holding the error, so a caller waiting on the channel
    // learns of it.
    ASSERT_TRUE(r.sent && !r.sent->ok());

    auto raw = outside / "big.raw";
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "raw", raw.string(), "64M"});
    run_ok("/usr/bin/qemu-io", {"-f", "raw", "-c", "write -P 0x21 0 32M", raw.string()});
    {
        // The 32 MiB of data written above cannot fit under 4 MiB. The limit is inherited by the
        // qemu-img that does the conversion, and the scope ends before the results are examined.
        FileSizeLimit limit(4 << 20);
        r = import_as("full", raw);
    }
    ASSERT_FALSE(r.out.ok());
    EXPECT_TRUE(r.out.error().starts_with("could not convert " + raw.string() + ": ")) << r.out.error();
    EXPECT_NE(r.out.error().find("File too large"), std::string::npos) << r.out.error();
    // The folder must be entirely empty. Even "profiles" is absent, because neither import got as
    // far as saving one.
    EXPECT_EQ(names_in(vm_profile::vm_dir()), std::set<std::string>{});
    EXPECT_TRUE(vm_profile::list().empty());
}

TEST_F(Lifecycle, ImportOfADiskARunningQemuHoldsIsRefusedWithTheLockMessage) {
    testing_support::TempDir outside;
    auto image = outside / "busy.qcow2";
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", image.string(), "64M"});
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-system-x86_64";
    // With the machine type "none" QEMU builds no board and boots no guest, but it still opens the
    // drive and holds the lock on the image. The tcg accelerator keeps the test independent of
    // KVM.
    cmd.args = {"-machine", "none", "-nodefaults", "-display", "none", "-accel", "tcg", "-monitor", "none",
                "-drive", "file=" + image.string() + ",if=none,format=qcow2"};
    auto qemu = platform::spawn(cmd);
    ASSERT_TRUE(qemu) << qemu.error();
    // Spawning returns before QEMU has opened the image. An import started too early would find it
    // unlocked and succeed, so the test first waits until the lock can be seen.
    ASSERT_TRUE(testing_support::eventually([&] { return !platform::can_open_exclusively(image); },
                                            std::chrono::seconds(15)));
    auto r = import_as("held", image);
    ASSERT_FALSE(r.out.ok());
    EXPECT_NE(r.out.error().find("lock"), std::string::npos) << r.out.error();
    EXPECT_TRUE(r.out.error().ends_with("— no machine was created")) << r.out.error();
    EXPECT_FALSE(vm_profile::load("held"));
}

// The cancel asked for while qemu-img converts a 1 GiB raw image ends qemu-img and takes its
// partial output away.
TEST_F(Lifecycle, CancelMidConversionKillsQemuImgAndRemovesThePartialFile) {
    testing_support::TempDir outside;
    auto raw = outside / "large.raw";
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "raw", raw.string(), "1G"});
    // The whole GiB is filled with real data. An empty image would be converted almost at once and
    // leave no time to cancel.
    run_ok("/usr/bin/qemu-io", {"-f", "raw", "-c", "write -P 0x42 0 1G", raw.string()});
    auto control = std::make_shared<jobs::Control>(true);
    std::optional<Imported> r;
    // import_as blocks until the import ends, so it needs a thread of its own while the test
    // watches the progress and cancels. The result is read after join, which is what makes the
    // unsynchronised write to r sound.
    std::thread job([&] { r = import_as("halfway", raw, control); });
    EXPECT_TRUE(testing_support::eventually(
        [&] { return control->progress() && control->progress()->done > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(control->progress());
    // Progress is counted in bytes of the virtual disk: 1 << 30 is 1 GiB, the size the raw image
    // was created with.
    EXPECT_EQ(control->progress()->total, std::uint64_t{1} << 30);
    control->request_cancel();
    job.join();
    ASSERT_FALSE(r->out.ok());
    EXPECT_EQ(r->out.error(), "Cancelled: the partial copy was removed");
    EXPECT_LT(control->progress()->done, control->progress()->total);
    EXPECT_EQ(names_in(vm_profile::vm_dir()), std::set<std::string>{});
    EXPECT_FALSE(vm_profile::load("halfway"));
}

// --- restore ---

TEST(BackupNames, AMachinesBackupsAreKnownByTheirNames) {
    // A backup is named machine-seconds.qcow2, with -2 and so on added for further ones in the
    // same second. A name without that suffix counts as number 1, and writing -1 out is refused,
    // so a backup has just one spelling. Read carelessly, web-2-1750000000 would be a backup of
    // web from second 2 with a huge number, so it must be refused for web.
    struct Case {
        const char* file;
        const char* machine;
        std::optional<std::pair<std::int64_t, int>> parsed;
    } cases[] = {
        {"web-1750000000.qcow2", "web", std::pair{1750000000, 1}},
        {"web-1750000000-2.qcow2", "web", std::pair{1750000000, 2}},
        {"web-2-1750000000.qcow2", "web", std::nullopt},  // web-2's backup
        {"web-2-1750000000.qcow2", "web-2", std::pair{1750000000, 1}},
        {"web-1750000000-1.qcow2", "web", std::nullopt},
        {"web-1750000000.img", "web", std::nullopt},
        {"webby-1750000000.qcow2", "web", std::nullopt},
        {"web-.qcow2", "web", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = machines::parse_backup_name(c.file, c.machine);
        // Whether there is a result is compared first and ends the test on a mismatch, so the
        // expected value can be dereferenced below.
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.file << " for " << c.machine;
        if (got) {
            EXPECT_EQ(std::pair(got->seconds, got->number), *c.parsed) << c.file;
        }
    }
}

TEST_F(Lifecycle, BackupsAreListedNewestFirstWithTheirSizes) {
    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    for (const char* f : {"db-100.qcow2", "db-300.qcow2", "db-300-2.qcow2", "db-x-200.qcow2", "other-400.qcow2"})
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", (dir / f).string(), "16M"});
    // The call is given the other machines' names too, so that db-x-200 is left to db-x. The rest
    // sort by second and then by number, both descending: (300, 2), (300, 1), (100, 1).
    auto list = block_on(machines::list_backups("db", {"db", "db-x", "other"}));
    std::vector<std::string> files;
    for (const auto& e : list) {
        files.push_back(e.file.path.filename().string());
        ASSERT_TRUE(e.info.ok()) << e.info.error();
        EXPECT_EQ(e.info->virtual_size, 16u << 20);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"db-300-2.qcow2", "db-300.qcow2", "db-100.qcow2"}));
}

// Passes an empty list of running jobs, so a refusal seen through this helper is not due to a busy
// machine.
common::Outcome restore(const vm_profile::VmProfile& p, const fs::path& backup, jobs::ControlPtr c = nullptr) {
    return block_on(machines::restore_backup(p, backup, {}, std::move(c)));
}

// Takes the path from the success message by cutting off its fixed beginning, so a change to that
// wording breaks these tests. If the backup fails, the expectation is recorded and an empty path
// returned.
fs::path backed_up(const vm_profile::VmProfile& p) {
    auto out = block_on(machines::backup_disk(p));
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? fs::path(out->substr(std::string("Backed up to ").size())) : fs::path();
}

// The disk holds the backup's content afterwards, and the disk it had is in the trash, whole.
TEST_F(Lifecycle, RestorePutsTheBackupsContentInPlaceAndTrashesTheOldDisk) {
    auto p = make_machine("db");
    auto backup = backed_up(p);
    guest_write(p.qcow2_path, "0xee", "0", "4M");  // written after the backup
    // Proves that the overwrite took effect. Without it, reading 0xab after the restore could just
    // mean that the disk had never changed.
    ASSERT_FALSE(guest_reads(p.qcow2_path, "0xab", "0", "4M"));
    auto out = restore(p, backup);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), "Restored " + p.qcow2_path.string() + " from " + backup.filename().string() +
                               "; the previous disk is in the trash");
    EXPECT_TRUE(guest_reads(p.qcow2_path, "0xab", "0", "4M"));
    EXPECT_TRUE(guest_reads(p.qcow2_path, "0xcd", "100M", "2M"));
    EXPECT_EQ(mode_of(p.qcow2_path), 0600u);
    EXPECT_TRUE(fs::exists(backup)) << "the backup itself went";
    auto trashed = names_in(trash() / "files");
    ASSERT_EQ(trashed.size(), 1u);
    auto old = trash() / "files" / *trashed.begin();
    EXPECT_TRUE(old.filename().string().starts_with("db-before-restore-")) << old;
    EXPECT_TRUE(guest_reads(old, "0xee", "0", "4M")) << "the old disk was not kept whole";
    // The full listing shows that no temporary copy was left beside the disk. The "backups" folder
    // comes from the backup made above.
    EXPECT_EQ(names_in(vm_profile::vm_dir()), (std::set<std::string>{"backups", "db.qcow2", "profiles"}));
}

// Any failure before the swap leaves the disk exactly as it was and no temporary beside it.
TEST_F(Lifecycle, RestoreThatFailsHalfWayKeepsTheOldDisk) {
    auto p = make_machine("keep");
    auto backup = backed_up(p);
    guest_write(p.qcow2_path, "0xee", "0", "4M");
    const auto disk_before = sha256(p.qcow2_path);
    const auto folder_before = names_in(vm_profile::vm_dir());
    // Used where nothing may have moved: same disk bytes, same names in the folder and nothing in
    // the trash, since the old disk must not be trashed before the new one is ready.
    auto expect_untouched = [&] {
        EXPECT_EQ(sha256(p.qcow2_path), disk_before);
        EXPECT_EQ(names_in(vm_profile::vm_dir()), folder_before);
        EXPECT_TRUE(names_in(trash() / "files").empty());
    };
    {
        FileSizeLimit limit(2 << 20);
        auto out = restore(p, backup);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "restore copy failed: File too large (os error 27) — the disk was left as it was");
    }
    expect_untouched();

    // A backup whose first L2 entry was damaged opens, copies fine, but does not pass the check.
    auto damaged = backup.parent_path() / "keep-1-2.qcow2";
    fs::copy_file(backup, damaged);
    {
        std::FILE* f = std::fopen(damaged.c_str(), "r+b");
        ASSERT_TRUE(f);
        // qcow2 stores its numbers big-endian, so the value is built from the most significant
        // byte down: bytes ending in 03 00 00 give 0x30000, whatever the byte order of the host.
        auto big_endian_at = [&](long offset) {
            unsigned char b[8] = {};
            std::fseek(f, offset, SEEK_SET);
            EXPECT_EQ(std::fread(b, 1, sizeof b, f), sizeof b);
            std::uint64_t v = 0;
            for (unsigned char c : b) v = v << 8 | c;
            return v;
        };
        const auto l1 = big_endian_at(0x28);  // the L1 table offset
        // An L1 entry holds flags besides the offset of its L2 table. The mask keeps bits 9 to 55,
        // so 0x8000000000040000 becomes 0x40000, a position that can be sought to.
        const auto l2 = big_endian_at(static_cast<long>(l1)) & 0x00fffffffffffe00ULL;
        // Besides finding the entry, this seek is required by C: a stream opened for update needs
        // one between a read and the write that follows.
        std::fseek(f, static_cast<long>(l2), SEEK_SET);
        // Read as one number this is 0x8000000000010200: the top flag bit and the host offset
        // 0x10200, or 65536 + 512. Data clusters must start on a cluster boundary, 64 KiB by
        // default, so qemu-img check reports the entry while the header stays valid and the image
        // still opens.
        const unsigned char unaligned[8] = {0x80, 0, 0, 0, 0, 0x01, 0x02, 0x00};
        std::fwrite(unaligned, 1, sizeof unaligned, f);
        // Closing flushes the damaged entry to the file, which has to happen before the restore
        // reads it.
        std::fclose(f);
    }
    const auto with_damaged = names_in(vm_profile::vm_dir());
    auto out = restore(p, damaged);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().starts_with("the restored copy did not pass qemu-img check: ")) << out.error();
    EXPECT_EQ(names_in(vm_profile::vm_dir()), with_damaged);
    EXPECT_EQ(sha256(p.qcow2_path), disk_before);

    auto control = std::make_shared<jobs::Control>(true);
    CopyObserver asks([&] { control->request_cancel(); });
    out = restore(p, backup, control);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Cancelled: the partial copy was removed");
    EXPECT_EQ(sha256(p.qcow2_path), disk_before);
}

TEST_F(Lifecycle, RestoreIsRefusedWhileTheMachineRunsOrForAFileThatIsNoBackupOfIt) {
    auto p = make_machine("live");
    auto backup = backed_up(p);
    const auto before = sha256(p.qcow2_path);
    {
        // The guard sits in its own block so that the machine no longer counts as running when the
        // busy case is tried. Otherwise the first refusal would hide the second.
        StatusGuard running("live", machines::VmStatus::running());
        auto out = restore(p, backup);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "live is running — the disk was left as it was");
    }
    // This job is not pushed to the registry, so the refusal has to come from the list handed to
    // the restore, matched by the job's target.
    jobs::Job busy;
    busy.target = "live";
    busy.description = "Back up disk";
    auto out = block_on(machines::restore_backup(p, backup, {busy}, nullptr));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "live is busy: \"Back up disk\" is still running — the disk was left as it was");
    auto stranger = make_machine("stranger");
    // The stranger's disk is a valid qcow2 and would copy without trouble. It is refused for its
    // place and name alone, before the disk of live is touched.
    out = restore(p, stranger.qcow2_path);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().ends_with(" is not a backup of live in " + (vm_profile::vm_dir() / "backups").string()));
    EXPECT_EQ(sha256(p.qcow2_path), before);
}

// --- delete ---

std::string trash_info(const fs::path& trash, const std::string& name) {
    return testing_support::read_text(trash / "info" / (name + ".trashinfo"));
}

TEST_F(Lifecycle, DeleteRemovesTheProfileAndRuntimeFilesAndTrashesTheDiskOnlyWhenAsked) {
    auto p = make_machine("gone");
    auto keep = make_machine("kept");
    auto backup = backed_up(p);
    fs::create_directories(vm_profile::qmp_runtime_dir());
    // Puts a file at each runtime path first, so that finding them absent afterwards shows they
    // were removed and had not simply been absent from the start.
    for (const auto& f : machines::runtime_files(p.name)) testing_support::write_text(f, "x");
    // Taken before the delete, since the disk is gone from its place afterwards. The same digest
    // in the trash shows that the image arrived unaltered.
    const auto disk_sum = sha256(p.qcow2_path);

    auto out = block_on(machines::delete_machine(p, true, {}));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), "Deleted gone; its disk image is in the trash");
    EXPECT_FALSE(fs::exists(vm_profile::profile_path("gone")));
    EXPECT_FALSE(fs::exists(p.qcow2_path));
    for (const auto& f : machines::runtime_files(p.name)) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(sha256(trash() / "files" / "gone.qcow2"), disk_sum);
    auto info = trash_info(trash(), "gone.qcow2");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + p.qcow2_path.string() + "\nDeletionDate=")) << info;
    EXPECT_TRUE(fs::exists(backup)) << "a backup was touched";
    EXPECT_TRUE(vm_profile::load("kept") && fs::exists(keep.qcow2_path));

    out = block_on(machines::delete_machine(keep, false, {}));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), "Deleted kept; its disk image " + keep.qcow2_path.string() + " was kept");
    EXPECT_TRUE(fs::exists(keep.qcow2_path));
    // Still the first machine's disk alone: the second delete was asked to keep its image and
    // added nothing.
    EXPECT_EQ(names_in(trash() / "files"), std::set<std::string>{"gone.qcow2"});
}

// Whatever a profile says, only its own disk can go: a disk outside the machines folder, in the
// backups folder, behind a link or shared with another profile is refused, and then nothing at
// all is deleted.
TEST_F(Lifecycle, DeleteRefusesADiskThatIsNotTheMachinesOwn) {
    testing_support::TempDir outside;
    auto system_file = outside / "system.conf";
    testing_support::write_text(system_file, "precious");
    auto other = make_machine("other");
    auto backup = backed_up(other);
    // The link lies in the machines folder and has a plausible name, so a check of the folder
    // alone would accept it. It leads to the disk of another machine.
    fs::create_symlink(other.qcow2_path, vm_profile::vm_dir() / "link.qcow2");
    struct Case {
        fs::path disk;
        std::string reason;
    } cases[] = {
        {system_file, system_file.string() + " is not inside the machines folder " + vm_profile::vm_dir().string()},
        {backup, backup.string() + " is in the backups folder"},
        {vm_profile::vm_dir() / "link.qcow2", (vm_profile::vm_dir() / "link.qcow2").string() +
                                                   " is a link, not the disk image itself"},
        {other.qcow2_path, other.qcow2_path.string() + " is also the disk of other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk.string());
        auto p = profile_for("victim", c.disk);
        // Each round saves victim again with another disk, replacing the profile from the round
        // before. That profile must be on record for the later check that it survived the refusal.
        ASSERT_TRUE(vm_profile::save(p).ok());
        // The reason can be asked for without deleting anything, and delete_machine must then give
        // the same words inside its own message, so the two cannot drift apart unnoticed.
        EXPECT_EQ(machines::disk_delete_refusal(p, vm_profile::list()), c.reason);
        auto out = block_on(machines::delete_machine(p, true, {}));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "The disk image was not deleted: " + c.reason + " — nothing was deleted");
        EXPECT_TRUE(vm_profile::load("victim")) << "the profile went";
        EXPECT_TRUE(fs::exists(c.disk));
    }
    EXPECT_EQ(testing_support::read_text(system_file), "precious");
    EXPECT_TRUE(names_in(trash() / "files").empty());
}

TEST_F(Lifecycle, DeleteIsRefusedWhileTheMachineOrOneOfItsJobsRuns) {
    auto p = make_machine("busy");
    {
        StatusGuard running("busy", machines::VmStatus::running());
        auto out = block_on(machines::delete_machine(p, true, {}));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "busy is running — nothing was deleted");
    }
    jobs::Job backup;
    backup.target = "busy";
    backup.description = "Back up disk";
    // Here the disk was to be kept anyway, yet a running job still blocks the delete: the profile
    // and runtime files are protected as well as the image.
    auto out = block_on(machines::delete_machine(p, false, {backup}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "busy is busy: \"Back up disk\" is still running — nothing was deleted");
    EXPECT_TRUE(vm_profile::load("busy") && fs::exists(p.qcow2_path));
}

// The trash keeps both of two files of one name, each with its record; names are escaped in it.
TEST_F(Lifecycle, TrashKeepsFilesOfTheSameNameApart) {
    testing_support::TempDir a, b;
    for (const auto* dir : {&a, &b}) {
        testing_support::write_text(*dir / "my disk.qcow2", dir == &a ? "first" : "second");
        ASSERT_TRUE(platform::move_to_trash(*dir / "my disk.qcow2").ok());
        EXPECT_FALSE(fs::exists(*dir / "my disk.qcow2"));
    }
    EXPECT_EQ(testing_support::read_text(trash() / "files" / "my disk.qcow2"), "first");
    // The number goes before the extension, so the second file keeps its .qcow2 ending, and the
    // record carries the same changed name.
    EXPECT_EQ(testing_support::read_text(trash() / "files" / "my disk.2.qcow2"), "second");
    auto info = trash_info(trash(), "my disk.2.qcow2");
    // The record holds the original path with the space written as %20, while the file in the
    // trash keeps a plain space in its name.
    auto escaped = (b.path() / "my%20disk.qcow2").string();
    EXPECT_NE(info.find("Path=" + escaped + "\n"), std::string::npos) << info;
    EXPECT_EQ(mode_of(trash()), 0700u);
    // Trashing a file that does not exist must report an error rather than count as done.
    EXPECT_FALSE(platform::move_to_trash(a / "missing").ok());
}

}  // namespace
