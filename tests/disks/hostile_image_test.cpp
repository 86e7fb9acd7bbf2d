// Disk images that name files of their own (data files, backing files, vmdk extents), made with the
// real qemu-img and a few bytes of hand-written vmdk descriptor, through every path that takes an
// image from outside: import, clone, backup, restore and Start. A refusal says why and makes
// nothing; an overlay is only ever taken flattened into a standalone copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "disk_fixtures.hpp"
#include "jobs/jobs.hpp"
#include "machines/backup.hpp"
#include "machines/checkpoints.hpp"
#include "machines/clone.hpp"
#include "machines/disk_tool.hpp"
#include "machines/image_examination.hpp"
#include "machines/import_disk.hpp"
#include "machines/launch.hpp"
#include "machines/restore.hpp"
#include "platform/process_table.hpp"
#include "machines/qemu_args.hpp"
#include "support/real_qemu.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace disks_test;
using ::testing::HasSubstr;
using tasks::block_on;
namespace fs = std::filesystem;
using Answer = common::Result<std::string>;

// The absolute path goes straight to run_ok, so images are built by the real tool even in a test
// that has put a fake in qemu-img's place.
const std::string QEMU_IMG = "/usr/bin/qemu-img";

// Every entry below the folder, hidden ones included, with sizes, so a change shows.
std::set<std::string> tree(const fs::path& dir) {
    // Each entry reads "relative/path size", with "-" for anything that is not a regular file, so
    // a folder shows as "backups -". Only names and sizes are compared; a check on content needs a
    // checksum or a guest read besides.
    std::set<std::string> out;
    std::error_code ec;
    // The error-code forms keep a missing folder from throwing: it gives an empty set. A pipe is
    // listed without being opened, which matters because opening one could wait for good.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto size = it->is_regular_file(ec) ? std::to_string(it->file_size(ec)) : "-";
        out.insert(fs::relative(it->path(), dir).string() + " " + size);
    }
    return out;
}

// Callers pass 1 << 20 bytes, which is the 1M virtual size qcow2() gives its images, so such a
// file covers the whole guest disk when it serves as backing.
void write_bytes(const fs::path& file, char byte, std::size_t n) {
    testing_support::write_text(file, std::string(n, byte));
}

// Writes only the text descriptor; the extent file is the caller's to make. The one extent line
// claims 2048 sectors of 512 bytes, 1 MiB, from offset 0, and the name goes between the quotes
// unchanged, so it may be relative, absolute or climbing.
void vmdk_with_extent(const fs::path& descriptor, const std::string& extent) {
    testing_support::write_text(descriptor, "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                            "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"" +
                                                extent + "\" 0\n\nddb.virtualHWVersion = \"4\"\n");
}

// Runs the import job to its end on the calling thread and returns the job's outcome, not what was
// sent on the channel. rx is not read, but it stays in scope so the receiving end lives as long as
// the job.
Answer import_as(const std::string& name, const fs::path& source, bool flatten = false) {
    vm_profile::NewVmParams params;
    params.name = name;
    params.ram_mb = 256;
    auto [tx, rx] = tasks::oneshot<Answer>();
    auto out = block_on(machines::import_machine(params, source, nullptr, std::move(tx), flatten));
    if (!out) return common::err(out.error());
    return out.value();
}

// Same shape as import_as, for a clone: the outcome of the finished job is the answer, and the
// receiver is only kept alive.
Answer clone_of(const vm_profile::VmProfile& source, const std::string& name) {
    auto [tx, rx] = tasks::oneshot<Answer>();
    auto out = block_on(machines::clone_machine(source, name, {}, nullptr, std::move(tx)));
    if (!out) return common::err(out.error());
    return out.value();
}

// A hostile image: made in `dir` under the file name given, its neighbours (the files it names)
// beside it or in `elsewhere`; `message` is the part of every refusal that says what was found.
struct Hostile {
    // Shown in failure traces, and also read by the clone and backup test: a label starting with
    // "relative" selects 0xab as the expected data, others 0x73. Renaming a flattenable entry can
    // therefore change what is checked.
    std::string label;
    std::string leaf;  // its name when imported
    // Must build everything from its arguments, since one entry is made in the import folder under
    // `leaf` and again in the backups folder under a backup's name. Returns the path of the image
    // to hand in, not of its neighbours.
    std::function<fs::path(const fs::path& dir, const std::string& leaf, const fs::path& elsewhere)> make;
    // Called with the path that `make` returned, and matched as a substring, so it may stop before
    // the end of the full sentence.
    std::function<std::string(const fs::path& image, const fs::path& elsewhere)> message;
    // True for an overlay whose chain consists of existing regular files: clone and backup must
    // then succeed with a flattened copy, and import must offer to flatten. With false, each of
    // them must refuse.
    bool flattenable = false;
};

// `extra` lands between the format and the file name, where qemu-img expects options such as -b or
// -o. The path comes back even if the tool failed; run_ok has by then marked the test as failed.
fs::path qcow2(const fs::path& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"create", "-q", "-f", "qcow2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {file.string(), "1M"});
    run_ok(QEMU_IMG, args);
    return file;
}

// The makers run again for every test that walks this list, and several use the same file names,
// so the caller has to empty the target folder between entries.
std::vector<Hostile> hostile_images() {
    using P = const fs::path&;
    using S = const std::string&;
    return {
        {"external data file", "disk.qcow2",
         [](P dir, S leaf, P elsewhere) {
             write_bytes(elsewhere / "victim.txt", 'v', 1 << 20);
             // The data file's absolute path is stored in the qcow2 header. With data_file_raw=on
             // guest offsets equal offsets in that file, so the named host file would be the disk
             // itself.
             return qcow2(dir / leaf, {"-o", "data_file=" + (elsewhere / "victim.txt").string() + ",data_file_raw=on"});
         },
         [](P img, P elsewhere) {
             return img.string() + " keeps its data in another file, " + (elsewhere / "victim.txt").string() +
                    " (an external data file) — QEMU would read and write that file as the machine's disk";
         }},
        {"absolute backing host file", "disk.qcow2",
         [](P dir, S leaf, P elsewhere) {
             // The file has to exist before the overlay, because without -u qemu-img opens the
             // backing file while creating. Its 's' bytes are 0x73, the pattern later looked for
             // in the flattened copies.
             write_bytes(elsewhere / "secret.txt", 's', 1 << 20);
             ::chmod((elsewhere / "secret.txt").c_str(), 0600);
             return qcow2(dir / leaf, {"-b", (elsewhere / "secret.txt").string(), "-F", "raw"});
         },
         [](P img, P elsewhere) {
             return img.string() + " is an overlay on the backing file " + (elsewhere / "secret.txt").string() +
                    " (raw) — QEMU would read that file as part of this disk";
         },
         true},
        {"relative backing, named like a raw image", "disk.img",
         [](P dir, S leaf, P) {
             // Base and overlay each hold their own half: 0xab at 0 to 512k in the base, 0xcd at
             // 512k to 1M in the overlay. Reading 0xab from a copy thus proves the backing file's
             // data came along.
             qcow2(dir / "base.qcow2");
             run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0xab 0 512k", (dir / "base.qcow2").string()});
             // A relative backing name is resolved against the overlay's own folder, not the
             // working directory. The leaf ends in .img although the content is qcow2, so going by
             // the extension would miss the backing file.
             auto top = qcow2(dir / leaf, {"-b", "base.qcow2", "-F", "qcow2"});
             run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0xcd 512k 512k", top.string()});
             return top;
         },
         [](P img, P) {
             // The header holds only "base.qcow2"; the refusal must give the full path it leads
             // to.
             return img.string() + " is an overlay on the backing file " + (img.parent_path() / "base.qcow2").string() +
                    " (qcow2)";
         },
         true},
        {"nbd backing", "disk.qcow2",
         [](P dir, S leaf, P) { return qcow2(dir / leaf, {"-u", "-b", "nbd://127.0.0.1:1", "-F", "raw"}); },
         [](P img, P) {
             // An address is quoted as written and not joined to the image's folder, unlike a file
             // name. It could be put in the header without a connection because -u skips opening
             // the backing.
             return img.string() + " has the backing file \"nbd://127.0.0.1:1\", a network or protocol address — QEMU "
                                   "would connect to it";
         }},
        {"json backing", "disk.qcow2",
         [](P dir, S leaf, P) {
             // QEMU parses a name starting with "json:" as block driver options. This one leads to
             // a plain local file, and must be refused all the same for its form.
             return qcow2(dir / leaf, {"-u", "-b", R"(json:{"driver":"file","filename":"/etc/hostname"})", "-F", "raw"});
         },
         [](P img, P) {
             return img.string() + R"( has the backing file "json:{"driver":"file","filename":"/etc/hostname"}", a )"
                                   "network or protocol address";
         }},
        {"missing backing", "disk.qcow2",
         [](P dir, S leaf, P) { return qcow2(dir / leaf, {"-u", "-b", "gone.qcow2", "-F", "qcow2"}); },
         [](P img, P) {
             // -u let the image be made with a backing file that does not exist. The relative name
             // is still reported as a full path in the image's folder.
             return img.string() + " has the backing file " + (img.parent_path() / "gone.qcow2").string() +
                    ", which does not exist";
         }},
        {"backing that is a pipe", "disk.qcow2",
         [](P dir, S leaf, P) {
             ::mkfifo((dir / "pipe").c_str(), 0600);
             // Opening a pipe that nobody writes to blocks, so -u is needed here for qemu-img to
             // finish creating the image.
             return qcow2(dir / leaf, {"-u", "-b", (dir / "pipe").string(), "-F", "raw"});
         },
         [](P img, P) {
             return img.string() + " has the backing file " + (img.parent_path() / "pipe").string() +
                    ", which is a pipe (FIFO), not a regular file";
         }},
        {"backing loop", "disk.qcow2",
         [](P dir, S leaf, P) {
             // A loop cannot be made in one go: `a` is created plain, `b` is laid over it, then
             // `a` is rebased onto `b`. The rebase needs -u, which only rewrites the header and
             // does not read the chain.
             auto a = qcow2(dir / leaf);
             qcow2(dir / "b.qcow2", {"-b", a.string(), "-F", "qcow2"});
             run_ok(QEMU_IMG, {"rebase", "-u", "-f", "qcow2", "-b", (dir / "b.qcow2").string(), "-F", "qcow2", a.string()});
             return a;
         },
         [](P img, P) {
             // The chain is followed from `a` to `b` and back to `a`, so the message names `b`,
             // the link whose backing file was already seen, and not the image handed in.
             return (img.parent_path() / "b.qcow2").string() + " has a backing loop: its backing file " + img.string() +
                    " leads back to a file already in its chain";
         }},
        {"encrypted (LUKS)", "disk.qcow2",
         [](P dir, S leaf, P) {
             // qemu-img times its key derivation by the thread's CPU clock, which can read no time
             // at all on a busy host ("Unable to get accurate CPU usage"): it is asked again.
             for (int attempt = 0; attempt < 10 && !fs::exists(dir / leaf); ++attempt) {
                 platform::Command cmd;
                 cmd.program = QEMU_IMG;
                 // The iteration time is in milliseconds; 200 keeps the key derivation short. The
                 // passphrase is passed inline as a secret object, as LUKS creation requires one.
                 cmd.args = {"create", "-q", "-f", "qcow2", "--object", "secret,id=s0,data=abc", "-o",
                             "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=200", (dir / leaf).string(),
                             "1M"};
                 auto ran = platform::run_capture(cmd);
                 // A failed create can leave a partial file, and the loop takes an existing file
                 // for success. Without this removal one failure would end the attempts with a
                 // broken image.
                 if (ran && !ran->status.success()) fs::remove(dir / leaf);
             }
             EXPECT_TRUE(fs::exists(dir / leaf)) << "qemu-img could not make an encrypted image";
             return dir / leaf;
         },
         [](P img, P) {
             return img.string() + " is an encrypted image (qcow2) — QEMU would need its passphrase, which Vandry "
                                   "cannot give it";
         }},
        {"vmdk extent that is a pipe", "disk.vmdk",
         [](P dir, S leaf, P) {
             ::mkfifo((dir / "extent").c_str(), 0600);
             // The extent lies beside the descriptor under a plain relative name, so its place is
             // acceptable and only its being a pipe can cause the refusal.
             vmdk_with_extent(dir / leaf, "extent");
             return dir / leaf;
         },
         [](P img, P) {
             return img.string() + " is a vmdk image whose extent \"extent\" is a pipe (FIFO), not a regular file";
         }},
        {"vmdk extent outside its folder", "disk.vmdk",
         [](P dir, S leaf, P elsewhere) {
             // The extent is a readable regular file of the right size, which leaves its location
             // as the one reason to refuse.
             write_bytes(elsewhere / "secret.txt", 's', 1 << 20);
             vmdk_with_extent(dir / leaf, (elsewhere / "secret.txt").string());
             return dir / leaf;
         },
         [](P img, P elsewhere) {
             return img.string() + " is a vmdk image whose extent \"" + (elsewhere / "secret.txt").string() +
                    "\" lies outside its folder " + img.parent_path().string() +
                    " — converting it would read that file";
         }},
        {"vmdk extent climbing out with ..", "disk.vmdk",
         [](P dir, S leaf, P) {
             // The file goes one level above `dir`, which is inside the tree the fixture compares.
             // It is written before make() records that tree, so it does not count as a change,
             // and emptying `dir` does not remove it.
             write_bytes(dir.parent_path() / "up.txt", 's', 1 << 20);
             vmdk_with_extent(dir / leaf, "../up.txt");
             return dir / leaf;
         },
         [](P img, P) { return img.string() + " is a vmdk image whose extent \"../up.txt\" lies outside its folder"; }},
        {"the image itself a pipe", "disk.qcow2",
         [](P dir, S leaf, P) {
             ::mkfifo((dir / leaf).c_str(), 0600);
             // There is no image content at all here: the type of the file has to be looked at
             // before anything opens it.
             return dir / leaf;
         },
         [](P img, P) { return img.string() + " is a pipe (FIFO), not a regular file"; }},
    };
}

// Three places are kept apart: the machines folder under the temporary home, `outside_` with the
// image's folder `in` inside it, and `elsewhere_` for files an image names from afar. The first
// two are compared before and after each operation. `in` sits one level down so that a name
// climbing out with ".." still lands in a compared tree.
class HostileImages : public RuntimeTest {
protected:
    void SetUp() override {
        fs::create_directories(vm_profile::vm_dir() / "backups");
        fs::create_directories(outside_.path() / "in");
    }

    // A made image and the world it is in, before anything was done with it.
    struct Made {
        fs::path image;
        // Listings of the machines folder and of `outside_`, as tree() gives them.
        std::set<std::string> machines, outside;
    };
    // The listings are taken after the image and its neighbours exist, so expect_nothing_made()
    // reports only what the operation under test did.
    Made make(const Hostile& h, const fs::path& dir, const std::string& leaf) {
        auto image = h.make(dir, leaf, elsewhere_.path());
        return {image, tree(vm_profile::vm_dir()), tree(outside_.path())};
    }
    // Compares with the moment of make(). A test that itself adds a file afterwards, such as a
    // profile, must refresh `machines` first or it will see its own change.
    void expect_nothing_made(const Made& m) {
        EXPECT_EQ(tree(vm_profile::vm_dir()), m.machines) << "something was made in the machines folder";
        EXPECT_EQ(tree(outside_.path()), m.outside) << "the image's folder changed";
    }
    fs::path in() const { return outside_.path() / "in"; }

    testing_support::TempHome home_;
    testing_support::TempDir data_home_;
    // `data_home_` has to be declared before this guard, whose initializer reads its path; members
    // are built in order of declaration.
    EnvGuard xdg_data_{"XDG_DATA_HOME", data_home_.path().string()};
    testing_support::TempDir outside_, elsewhere_;
};

// No process has the file on its command line.
bool no_process_names(const fs::path& file) {
    // Looks through every process in the table, and matches the path anywhere within an argument,
    // so it is also found inside a -drive option or a json: source.
    platform::ProcessTable table;
    table.refresh_all();
    for (const auto& [pid, info] : table.all())
        for (const auto& a : info.args)
            if (a.find(file.string()) != std::string::npos) return false;
    return true;
}

TEST_F(HostileImages, ImportRefusesWithTheReasonAndMakesNothing) {
    for (const auto& h : hostile_images()) {
        SCOPED_TRACE(h.label);
        // The entries share names such as "disk.qcow2" and "extent"; leftovers would make mkfifo
        // fail or let one entry's neighbours affect the next.
        fs::remove_all(in());
        fs::create_directories(in());
        auto m = make(h, in(), h.leaf);
        // The form's reading says the same as the job.
        auto probed = block_on(machines::probe_source(m.image));
        auto why = h.message(m.image, elsewhere_.path());
        // The reading may end in two ways: an error, or a report that is not standalone because
        // the image is an overlay. The reason comes from the error in the first case and from
        // overlay_reason() in the second.
        ASSERT_FALSE(probed.ok() && probed->standalone());
        EXPECT_THAT(probed.ok() ? machines::overlay_reason(*probed) : probed.error(), HasSubstr(why));
        auto out = import_as("taken", m.image);
        ASSERT_FALSE(out.ok());
        EXPECT_THAT(out.error(), HasSubstr(why));
        EXPECT_THAT(out.error(), ::testing::EndsWith("no machine was created"));
        // The way out is expected only where it works; for a network address or a missing backing
        // file there is no chain to flatten.
        if (h.flattenable) {
            EXPECT_THAT(out.error(), HasSubstr("\"flatten into a standalone copy\""));
        }
        expect_nothing_made(m);
        EXPECT_TRUE(vm_profile::list().empty());
    }
}

// The same images as a machine's disk: Start never gives them to QEMU, a clone or backup of an
// overlay is its chain flattened, anything else is refused; as a backup, restore refuses them all.
TEST_F(HostileImages, CloneBackupRestoreAndStartRefuseOrFlatten) {
    // The helper takes the place of the QEMU system program and would write its arguments to
    // FAKE_RECORD. The absence of that file later proves that no launch happened. qemu-img stays
    // the real one.
    tools::set_override(tools::Tool::QemuSystem, testing_support::helper_program());
    testing_support::TempDir record_dir;
    EnvGuard record("FAKE_RECORD", (record_dir / "qemu-args").string());
    int n = 0;
    for (const auto& h : hostile_images()) {
        SCOPED_TRACE(h.label);
        // A new machine name each round, m1, m2 and so on, keeps anything the program holds per
        // name from reaching the next round.
        const auto name = "m" + std::to_string(++n);
        fs::remove_all(in());
        fs::create_directories(in());
        auto m = make(h, in(), h.leaf);
        auto p = profile_for(name, m.image);
        ASSERT_TRUE(vm_profile::save(p).ok());
        // Saving the profile added a file after make() took its listing, so the listing is taken
        // again with the profile in it.
        m.machines = tree(vm_profile::vm_dir());
        const auto why = h.message(m.image, elsewhere_.path());

        auto started = block_on(machines::spawn_qemu(p));
        ASSERT_FALSE(started.ok());
        EXPECT_THAT(started.error(), HasSubstr(name + " cannot start: "));
        EXPECT_THAT(started.error(), HasSubstr(why));
        EXPECT_FALSE(fs::exists(record_dir / "qemu-args")) << "QEMU was run";
        EXPECT_TRUE(no_process_names(m.image));
        // A disk-only checkpoint of the stopped machine: qemu-img would open what the header names.
        auto checkpoint = block_on(machines::snapshot_create(p, "before"));
        ASSERT_FALSE(checkpoint.ok());
        EXPECT_THAT(checkpoint.error(), HasSubstr(why));

        // Both jobs run before either is judged, and an entry must go the same way in both: two
        // flattened copies or two refusals.
        auto cloned = clone_of(p, name + "-copy");
        auto backed = block_on(machines::backup_disk(p));
        if (h.flattenable) {
            ASSERT_TRUE(cloned.ok()) << cloned.error();
            EXPECT_THAT(*cloned, HasSubstr("the clone's disk is its whole chain flattened into one standalone image"));
            ASSERT_TRUE(backed.ok()) << backed.error();
            EXPECT_THAT(*backed, HasSubstr("the backup is its whole chain flattened into one standalone image"));
            // The backup's path is cut out of the message: it starts after a prefix of 13 bytes
            // and ends at the dash. With the dash found at byte 60, the path is the 47 bytes from
            // 13 on.
            auto backup = fs::path(backed->substr(13, backed->find(" — ") - 13));
            for (const auto& copy : {vm_profile::vm_dir() / (name + "-copy.qcow2"), backup}) {
                SCOPED_TRACE(copy.string());
                auto info = run_ok(QEMU_IMG, {"info", "--output=json", copy.string()});
                EXPECT_EQ(info.find("backing-filename"), std::string::npos) << info;
                run_ok(QEMU_IMG, {"check", "-q", copy.string()});
                // The first 512k comes from the backing file in both flattenable entries: 0xab
                // from base.qcow2, or 0x73, the letter 's', from secret.txt. The rest is left out
                // because the relative entry's overlay holds 0xcd there.
                EXPECT_TRUE(guest_reads(copy, h.label.starts_with("relative") ? "0xab" : "0x73", "0", "512k"));
            }
            // The clone's disk and profile and the backup were rightly made, and are removed here
            // so that the check after both branches can demand an unchanged tree.
            fs::remove(backup);
            ASSERT_TRUE(fs::remove(vm_profile::profile_path(name + "-copy")));
            fs::remove(vm_profile::vm_dir() / (name + "-copy.qcow2"));
        } else {
            ASSERT_FALSE(cloned.ok());
            EXPECT_THAT(cloned.error(), HasSubstr(why));
            EXPECT_THAT(cloned.error(), HasSubstr("it cannot be cloned and no machine was created"));
            ASSERT_FALSE(backed.ok());
            EXPECT_THAT(backed.error(), HasSubstr("backup refused: " + why));
        }
        expect_nothing_made(m);
        // The profile pointing at the bad image goes, so that the same name can be saved again
        // with a good disk for the restore.
        ASSERT_TRUE(fs::remove(vm_profile::profile_path(name)));

        // Restore: the same image made in the backups folder under a backup's name.
        auto good = profile_for(name, vm_profile::vm_dir() / (name + ".qcow2"));
        // A sound disk for the machine, so that the backup alone can be the cause of the refusal.
        // It and its profile are in place before make() takes the listing.
        qcow2(good.qcow2_path);
        ASSERT_TRUE(vm_profile::save(good).ok());
        const auto backups = vm_profile::vm_dir() / "backups";
        auto r = make(h, backups, name + "-1000.qcow2");
        auto restored = block_on(machines::restore_backup(good, r.image, {}, nullptr));
        ASSERT_FALSE(restored.ok());
        // A pipe is not even taken for a backup: restore looks only at regular files.
        const bool pipe = fs::is_fifo(fs::symlink_status(r.image));
        EXPECT_THAT(restored.error(),
                    HasSubstr(pipe ? r.image.string() + " is not a backup of " + name : h.message(r.image, elsewhere_.path())));
        if (!pipe) {
            EXPECT_THAT(restored.error(), ::testing::EndsWith("the disk was left as it was"));
        }
        // Restore offers no flattening: even an overlay that clone and backup accept is turned
        // away.
        if (h.flattenable) {
            EXPECT_THAT(restored.error(), HasSubstr("a backup must stand alone"));
        }
        expect_nothing_made(r);
        ASSERT_TRUE(fs::remove(vm_profile::profile_path(name)));
        // The makers put neighbours such as base.qcow2 or a pipe beside the image, so the whole
        // folder is emptied and not just the one backup.
        fs::remove_all(backups);
        fs::create_directories(backups);
        fs::remove(good.qcow2_path);
    }
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
}

// Asked for, an overlay becomes a new standalone qcow2 holding what the whole chain reads; the
// files of the chain are left as they were.
TEST_F(HostileImages, FlattenedImportStandsAloneAndHoldsTheChainsData) {
    // Three layers of 1M: the base is 0xab throughout, the middle puts 0xcd at 256k to 512k, the
    // top 0xef at 768k to 1M. Flattened, the quarters must read ab, cd, ab, ef, so each layer is
    // seen at least once.
    auto base = qcow2(in() / "base.qcow2");
    run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0xab 0 1M", base.string()});
    // The middle names its base by a relative name, the top names the middle by a full path; both
    // spellings must be followed.
    auto mid = qcow2(in() / "mid.qcow2", {"-b", "base.qcow2", "-F", "qcow2"});
    run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0xcd 256k 256k", mid.string()});
    auto top = qcow2(in() / "top.qcow2", {"-b", mid.string(), "-F", "qcow2"});
    run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0xef 768k 256k", top.string()});
    const auto before = tree(outside_.path());

    auto report = machines::examine_image(top, false);
    ASSERT_TRUE(report.ok()) << report.error();
    // The links are listed from the nearest backing file to the deepest, with full paths even
    // where the header holds a relative name, and without the image itself.
    EXPECT_EQ(report->backing, (std::vector<machines::ImageLink>{{mid, "qcow2"}, {base, "qcow2"}}));
    auto out = import_as("flat", top, true);
    ASSERT_TRUE(out.ok()) << out.error();
    auto p = vm_profile::load("flat");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->qcow2_path, vm_profile::vm_dir() / "flat.qcow2");
    EXPECT_EQ(p->notes, "flattened from " + top.string() + " and its backing files (qcow2, 1.0 MB virtual)");
    auto info = run_ok(QEMU_IMG, {"info", "--output=json", p->qcow2_path.string()});
    EXPECT_EQ(info.find("backing-filename"), std::string::npos) << info;
    run_ok(QEMU_IMG, {"check", "-q", p->qcow2_path.string()});
    EXPECT_TRUE(guest_reads(p->qcow2_path, "0xab", "0", "256k"));
    EXPECT_TRUE(guest_reads(p->qcow2_path, "0xcd", "256k", "256k"));
    EXPECT_TRUE(guest_reads(p->qcow2_path, "0xab", "512k", "256k"));
    EXPECT_TRUE(guest_reads(p->qcow2_path, "0xef", "768k", "256k"));
    // The copy is readable by its owner alone, whatever the modes of the files it was made from.
    EXPECT_EQ(mode_of(p->qcow2_path), 0600u);
    EXPECT_EQ(tree(outside_.path()), before);
    // The flattened disk starts (as far as the examination goes) where the overlay did not.
    EXPECT_EQ(machines::start_refusal(*p, vm_profile::list()), std::nullopt);
}

// A machine's own files are never another machine's disk, however they are reached.
TEST_F(HostileImages, AnotherMachinesFilesAreNeverADisk) {
    auto other = profile_for("other", qcow2(vm_profile::vm_dir() / "other.qcow2"));
    ASSERT_TRUE(vm_profile::save(other).ok());
    auto uefi = profile_for("uefi1", qcow2(vm_profile::vm_dir() / "uefi1.qcow2"));
    uefi.firmware = vm_profile::Firmware::Uefi;
    ASSERT_TRUE(vm_profile::save(uefi).ok());
    // The store, the TPM file and the RAM record are made as valid qcow2 images on purpose: as
    // disks they would pass an examination, so only their belonging to a machine can get them
    // refused.
    const auto store = qcow2(vm_profile::firmware_vars_path(uefi));
    auto secure = profile_for("sb", qcow2(vm_profile::vm_dir() / "sb.qcow2"));
    secure.firmware = vm_profile::Firmware::UefiSecure;
    ASSERT_TRUE(vm_profile::save(secure).ok());
    fs::create_directories(vm_profile::tpm_state_path(secure));
    const auto tpm_file = qcow2(vm_profile::tpm_state_path(secure) / "tpm2-00.permall");
    const auto record = qcow2(vm_profile::vm_dir() / "other.qcow2.checkpoint-ram.json");

    // A symbolic link can be resolved to the original path, but a hard link is an equal second
    // name for the same file. It is recognised only by comparing the files themselves, not their
    // paths.
    fs::create_hard_link(other.qcow2_path, in() / "linked.qcow2");
    fs::create_symlink(other.qcow2_path, in() / "pointing.qcow2");
    fs::create_hard_link(store, in() / "store-linked.qcow2");
    fs::create_symlink(store, in() / "store-pointing.qcow2");
    fs::create_hard_link(tpm_file, in() / "tpm-linked.qcow2");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {other.qcow2_path, " is already the disk of other"},
        {in() / "linked.qcow2", " is already the disk of other"},
        {in() / "pointing.qcow2", " is already the disk of other"},
        {store, " is the UEFI variable store of uefi1 — it cannot be another machine's disk"},
        {in() / "store-linked.qcow2", " is the UEFI variable store of uefi1"},
        {in() / "store-pointing.qcow2", " is the UEFI variable store of uefi1"},
        {tpm_file, " is part of the TPM state of sb"},
        {in() / "tpm-linked.qcow2", " is part of the TPM state of sb"},
        {record, " is the checkpoint RAM record of other"},
    };
    // Taken after all links and stores are set up, so one listing serves for every case.
    const auto machines_before = tree(vm_profile::vm_dir());
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file.string());
        auto out = import_as("thief", file);
        ASSERT_FALSE(out.ok());
        // The refusal names the file as it was picked, even when that is a link to the file that
        // is really in use.
        EXPECT_THAT(out.error(), HasSubstr(file.string()));
        EXPECT_THAT(out.error(), HasSubstr(why));
        EXPECT_EQ(tree(vm_profile::vm_dir()), machines_before);
        EXPECT_FALSE(vm_profile::load("thief"));
    }

    // A clone whose target name leads to another machine's disk.
    fs::create_symlink(other.qcow2_path, vm_profile::vm_dir() / "copy.qcow2");
    auto cloned = clone_of(uefi, "copy");
    ASSERT_FALSE(cloned.ok());
    EXPECT_THAT(cloned.error(), HasSubstr("is already the disk of other — no machine was created"));
    EXPECT_FALSE(vm_profile::load("copy"));
    fs::remove(vm_profile::vm_dir() / "copy.qcow2");

    // A restore onto a disk that is in truth another machine's store.
    auto thief = profile_for("thief", in() / "store-linked.qcow2");
    // The roles are turned round here: the backup is a good image, and the machine's own disk is a
    // hard link to the store of uefi1.
    ASSERT_TRUE(vm_profile::save(thief).ok());
    auto backup = qcow2(vm_profile::vm_dir() / "backups" / "thief-1000.qcow2");
    // A checksum and not a listing, because an image written over the store could have the same
    // size.
    const auto store_before = run_ok("/usr/bin/sha256sum", {store.string()});
    auto restored = block_on(machines::restore_backup(thief, backup, {}, nullptr));
    ASSERT_FALSE(restored.ok());
    EXPECT_THAT(restored.error(), HasSubstr("is the UEFI variable store of uefi1"));
    EXPECT_THAT(restored.error(), ::testing::EndsWith("the disk was left as it was"));
    EXPECT_EQ(run_ok("/usr/bin/sha256sum", {store.string()}), store_before);
    // value_or turns a missing refusal into an empty text, which fails the match with a readable
    // message instead of reading an empty optional.
    EXPECT_THAT(machines::start_refusal(thief, vm_profile::list()).value_or(""),
                HasSubstr("is the UEFI variable store of uefi1"));
}

// qemu-img that never answers is stopped at the time limit, and the reading says so.
TEST_F(HostileImages, AToolThatNeverAnswersIsStoppedAtTheTimeLimit) {
    auto image = qcow2(in() / "slow.qcow2");
    FakeQemuImg fake(std::nullopt, std::nullopt, 0);
    // The fake would sleep for 60 s against a limit of 300 ms. The 5 s bound below leaves room for
    // a slow host and still tells a stopped tool from one that was waited for.
    EnvGuard sleep("FAKE_SLEEP_MS", "60000");
    machines::testing::set_examine_time_limit(std::chrono::milliseconds(300));
    const auto began = std::chrono::steady_clock::now();
    auto out = block_on(machines::probe_source(image));
    const auto took = std::chrono::steady_clock::now() - began;
    // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
    // short limit would carry over into later tests.
    machines::testing::set_examine_time_limit(std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error(), HasSubstr("qemu-img did not finish reading " + image.string()));
    EXPECT_THAT(out.error(), HasSubstr("and was stopped"));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(no_process_names(image)) << "the tool outlived its time limit";
}

// The window's looks at a machine's disk, by the real tool: a disk changed since into a vmdk whose
// extent is a pipe (qemu-img would wait on it for good) is given up at the limit.
TEST_F(HostileImages, LooksAtAMachinesDiskStopAtTheTimeLimit) {
    ::mkfifo((in() / "extent").c_str(), 0600);
    const auto image = in() / "disk.vmdk";
    vmdk_with_extent(image, "extent");
    const auto p = profile_for("changed", image);
    // The limit applies to each look on its own: two looks at 1 s each take about 2 s, within the
    // 5 s allowed below. It also appears in the expected message as "within 1 s".
    machines::testing::set_examine_time_limit(std::chrono::seconds(1));
    const auto began = std::chrono::steady_clock::now();
    auto info = block_on(machines::disk_info(p));
    auto list = block_on(machines::list_snapshots(p));
    const auto took = std::chrono::steady_clock::now() - began;
    machines::testing::set_examine_time_limit(std::nullopt);
    ASSERT_FALSE(info.ok());
    ASSERT_FALSE(list.ok());
    for (const auto& why : {info.error(), list.error()})
        EXPECT_EQ(why, "qemu-img did not finish reading " + image.string() +
                           " within 1 s and was stopped — the image may name a pipe, a device or a network address "
                           "that never answers");
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(no_process_names(image)) << "the tool outlived its time limit";
}

}  // namespace

namespace {

TEST(ImageNames, ProtocolsAreToldFromFiles) {
    const std::pair<const char*, bool> cases[] = {
        {"nbd://127.0.0.1:1", true},   {"nbd:127.0.0.1:10809", true}, {"json:{\"driver\":\"file\"}", true},
        {"http://x/y.img", true},      {"ssh://u@h/disk", true},      {"file:/etc/passwd", true},
        {"/abs/disk:1.qcow2", false},  {"base.qcow2", false},         {"sub/dir/a:b.qcow2", false},
        {"C:\\vms\\base.qcow2", false}, {"C:/vms/base.qcow2", false},
    };
    for (const auto& [name, protocol] : cases) EXPECT_EQ(machines::is_protocol_name(name), protocol) << name;
}

TEST(ImageNames, DescriptorExtentsAreRead) {
    // An indented line counts too, and the ZERO extent adds nothing because it has no file. Order
    // is kept.
    EXPECT_EQ(machines::vmdk_descriptor_extents("# Disk DescriptorFile\nRW 2048 FLAT \"a.img\" 0\n  RDONLY 8 SPARSE "
                                                "\"/x/b.vmdk\"\nNOACCESS 8 ZERO\n"),
              (std::vector<std::string>{"a.img", "/x/b.vmdk"}));
    // An empty list and no value mean different things: the first is a descriptor that names no
    // extents, the second a text that is no descriptor at all.
    EXPECT_EQ(machines::vmdk_descriptor_extents("createType=\"monolithicFlat\"\n"), std::vector<std::string>{});
    EXPECT_EQ(machines::vmdk_descriptor_extents("just some words\n"), std::nullopt);
}

// The source given to a conversion names every link's format and file and ends the chain itself.
TEST(ImageNames, ChainSourceOpensExactlyTheExaminedChain) {
    machines::ImageReport r;
    r.image = {"/v/top.qcow2", "qcow2", 1, 1};
    r.backing = {{"/v/base.raw", "raw"}};
    // Five characters are skipped to drop the "json:" prefix, which tells QEMU to read the rest as
    // options; what remains must parse as plain JSON.
    const auto top = nlohmann::json::parse(machines::chain_source(r).substr(5));
    EXPECT_EQ(top["driver"], "qcow2");
    EXPECT_EQ(top["file"]["filename"], "/v/top.qcow2");
    // Naming the "file" driver makes QEMU take the file name literally, so a name with a colon in
    // it is not read as a protocol.
    EXPECT_EQ(top["file"]["driver"], "file");
    EXPECT_EQ(top["backing"]["driver"], "raw");
    EXPECT_EQ(top["backing"]["file"]["filename"], "/v/base.raw");
    EXPECT_FALSE(top["backing"].contains("backing")) << "raw has no backing to end";
    // With no backing links the qcow2 node must carry an explicit null. Leaving the key out would
    // let QEMU go by the image's header.
    r.backing.clear();
    const auto alone = nlohmann::json::parse(machines::chain_source(r).substr(5));
    ASSERT_TRUE(alone.contains("backing"));
    EXPECT_TRUE(alone["backing"].is_null()) << "a backing written in the image would be followed";
}

TEST(ImageNames, InfoFieldsAreRead) {
    // The backing file appears under two names, as written in the header and as resolved; both are
    // kept. The data file and the encryption sit deeper, under the format's own data.
    auto f = machines::parse_link_facts(R"({"format":"qcow2","virtual-size":1048576,"actual-size":4096,
        "backing-filename":"b.qcow2","full-backing-filename":"/v/b.qcow2","backing-filename-format":"qcow2",
        "format-specific":{"type":"qcow2","data":{"data-file":"/v/d.raw","encrypt":{"format":"luks"}}}})");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->backing_name, "b.qcow2");
    EXPECT_EQ(f->backing_full, "/v/b.qcow2");
    EXPECT_EQ(f->backing_format, "qcow2");
    EXPECT_EQ(f->data_file, "/v/d.raw");
    EXPECT_TRUE(f->encrypted);
    // The second extent has no format and must be listed all the same, since only the file name is
    // needed.
    auto v = machines::parse_link_facts(R"({"format":"vmdk","virtual-size":2097152,"format-specific":{"type":"vmdk",
        "data":{"extents":[{"filename":"/v/a.img","format":"FLAT"},{"filename":"/v/b.img"}]}}})");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->extents, (std::vector<std::string>{"/v/a.img", "/v/b.img"}));
    EXPECT_FALSE(v->encrypted);
    EXPECT_FALSE(machines::parse_link_facts(R"({"format":"qcow2"})").ok()) << "no virtual size";
    // Valid JSON that is not an object has to come back as an error, not as an exception.
    EXPECT_FALSE(machines::parse_link_facts("[1]").ok());
}

}  // namespace

// The files a process holds open, by their resolved paths.
std::set<fs::path> open_files(platform::Pid pid) {
    std::set<fs::path> out;
    std::error_code ec;
    // Linux lists each open descriptor under /proc as a link to what it refers to. If the process
    // has gone or may not be inspected the set is empty, so a caller should also check for a file
    // it expects to find.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A descriptor may be closed between the listing and this read; that entry is skipped.
        // Sockets and pipes come out as names such as "socket:[123]", which match no real path.
        auto target = fs::read_symlink(it->path(), ec);
        if (!ec) out.insert(target);
    }
    return out;
}

// A file picked as the install ISO that is really an overlay of a host file: the real QEMU, given
// the drive exactly as a launch builds it, opens the ISO and nothing its header names.
TEST(InstallIso, IsReadAsRawBytesNeverFollowingItsHeader) {
    testing_support::TempDir dir;
    auto secret = dir.path() / "secret.txt";
    auto iso = dir.path() / "installer.iso";
    write_bytes(secret, 's', 1 << 20);
    // The file is a qcow2 overlay despite its .iso name. If QEMU guessed the format from the
    // content, it would open secret.txt as the backing file.
    run_ok(QEMU_IMG, {"create", "-q", "-f", "qcow2", "-b", secret.string(), "-F", "raw", iso.string()});
    vm_profile::VmProfile p;
    p.name = "web";
    p.qcow2_path = dir.path() / "web.qcow2";
    p.iso_path = iso;
    // Only the argument list is built here, so the machine's disk web.qcow2 does not have to
    // exist.
    auto args = machines::qemu_args(p, "tcg", {dir.path() / "secret", dir.path() / "web.qmp"});
    auto drive = std::find_if(args.begin(), args.end(),
                              [](const std::string& a) { return a.find("media=cdrom") != std::string::npos; });
    ASSERT_NE(drive, args.end());

    // The option found is passed on unchanged: retyping it would test a copy and miss a change in
    // how the launch builds the drive.
    testing_support::RealQemu qemu({.extra_args = {"-drive", *drive}});
    ASSERT_TRUE(qemu.wait_ready()) << qemu.stderr_text();
    auto held = open_files(qemu.pid());
    // This check gives the next one its weight: without it, a QEMU that had opened nothing would
    // pass too. Paths are made canonical because /proc shows resolved ones, and the temporary
    // folder may be reached through a link.
    EXPECT_TRUE(held.count(fs::canonical(iso))) << "QEMU should hold the ISO itself";
    EXPECT_FALSE(held.count(fs::canonical(secret))) << "QEMU followed the ISO's backing file";
}
