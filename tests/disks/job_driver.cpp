// Runs one clone, restore or import job of the machines in $HOME, as the program would, so a test
// can kill it mid-way: `job_driver clone SOURCE NEW`, `job_driver restore MACHINE BACKUP`,
// `job_driver import NEW FILE`. An in-process copy prints "copying" once its temporary exists and
// then waits for ever; $DRIVER_QEMU_IMG puts another qemu-img in place.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machines/clone.hpp"
#include "machines/import_disk.hpp"
#include "machines/restore.hpp"
#include "platform/copy.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/store.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    if (const char* img = std::getenv("DRIVER_QEMU_IMG")) tools::set_override(tools::Tool::QemuImg, img);
    platform::testing::set_copy_observer([] {
        std::puts("copying");
        std::fflush(stdout);
        for (;;) ::pause();
    });
    if (!tasks::start()) return 3;
    common::Outcome out = common::err("unknown mode");
    if (mode == "clone") {
        auto source = vm_profile::load(argv[2]);
        if (!source) return 4;
        auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
        out = tasks::block_on(machines::clone_machine(*source, argv[3], {}, nullptr, std::move(tx)));
    } else if (mode == "restore") {
        auto machine = vm_profile::load(argv[2]);
        if (!machine) return 4;
        out = tasks::block_on(machines::restore_backup(*machine, argv[3], {}, nullptr));
    } else if (mode == "import") {
        vm_profile::NewVmParams params;
        params.name = argv[2];
        auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
        out = tasks::block_on(machines::import_machine(params, argv[3], nullptr, std::move(tx)));
    }
    std::puts(out ? out->c_str() : out.error().c_str());
    return out ? 0 : 1;
}
