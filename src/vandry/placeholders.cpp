// Placeholders for operations whose modules land separately; each owner deletes its part of this
// file when the real one arrives.
#include "vandry/backup.hpp"
#include "vandry/checkpoints.hpp"
#include "vandry/console.hpp"
#include "vandry/create_vm.hpp"
#include "vandry/disk_tool.hpp"
#include "vandry/ticket.hpp"

namespace vandry {

// --- disks (disk_tool.cpp, checkpoints.cpp, backup.cpp, create_vm.cpp) ---
runtime::Task<common::Result<std::string>> run_qemu_img(std::vector<std::string>) { co_return common::err("not available yet"); }
// The error is returned without suspending in the body, and the profile is not looked at.
runtime::Task<common::Result<DiskInfo>> disk_info(vm_profile::VmProfile) { co_return common::err("not available yet"); }
common::Result<DiskInfo> parse_disk_info(std::string_view) { return common::err("not available yet"); }
// With an error here, a caller that checks its list after a successful create or delete stops at
// that check and passes this text on.
runtime::Task<common::Result<std::vector<Snapshot>>> list_snapshots(vm_profile::VmProfile) { co_return common::err("not available yet"); }
common::Result<std::vector<Snapshot>> parse_snapshot_list(std::string_view) { return common::err("not available yet"); }
// Only the receiving half of the channel is kept. The sending half dies with the temporary pair
// when this returns, so no value can arrive on the receiver.
runtime::Receiver<common::Result<DiskInfo>> spawn_disk_info(vm_profile::VmProfile) { return runtime::oneshot<common::Result<DiskInfo>>().second; }
runtime::Receiver<common::Result<std::vector<Snapshot>>> spawn_snapshot_list(vm_profile::VmProfile) { return runtime::oneshot<common::Result<std::vector<Snapshot>>>().second; }
std::string format_epoch_utc(std::int64_t) { return "-"; }
// A plain decimal count with no scaling to larger units: 1536 gives "1536 B".
std::string format_bytes_short(std::uint64_t n) { return std::to_string(n) + " B"; }
// Every name is refused, well-formed ones included.
bool is_valid_checkpoint_name(std::string_view) { return false; }
runtime::Task<common::Outcome> snapshot_create(vm_profile::VmProfile, std::string) { co_return common::err("not available yet"); }
runtime::Task<common::Outcome> snapshot_revert(vm_profile::VmProfile, Snapshot) { co_return common::err("not available yet"); }
runtime::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile, std::string) { co_return common::err("not available yet"); }
runtime::Task<common::Outcome> backup_disk(vm_profile::VmProfile) { co_return common::err("not available yet"); }
// Nothing is sent on the answer channel; the error reaches only whoever awaits the task.
runtime::Task<common::Outcome> create_vm(vm_profile::NewVmParams, runtime::Sender<common::Result<std::string>>) { co_return common::err("not available yet"); }
// No job is recorded, and the sender is destroyed on return without having sent a name or an
// error.
void start_create_job(vm_profile::NewVmParams, runtime::Sender<common::Result<std::string>>) {}

// --- console (console.cpp, ticket.cpp) ---
runtime::Task<common::Outcome> open_or_reopen_viewer(vm_profile::VmProfile) { co_return common::err("not available yet"); }
void spawn_viewer_keepalive(std::string, std::filesystem::path, std::uint64_t) {}
// The same value-initialised result for every process id.
ConsoleSupport console_support(platform::Pid) { return {}; }
std::string mint_spice_ticket() { return {}; }

}  // namespace vandry
