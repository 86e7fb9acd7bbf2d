#include "vandry/power.hpp"

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "vandry/launch.hpp"
#include "vandry/registry.hpp"
#include "vandry/stats.hpp"

namespace vandry {
namespace {

runtime::Task<common::Outcome> start_job(vm_profile::VmProfile profile) {
    auto& vm = shared_for(profile.name);
    auto child = co_await spawn_qemu(profile);
    if (!child) {
        set_status(vm, VmStatus::failed(child.error()));
        co_return common::err(child.error());
    }
    vm.child.set(std::move(*child));
    set_status(vm, VmStatus::running());
    co_return common::fill("{} is running", profile.name);
}

}  // namespace

void start(vm_profile::VmProfile profile) {
    if (current_status(profile.name).is_active()) return;
    ensure_stats_task_started();
    auto& vm = shared_for(profile.name);
    set_status(vm, VmStatus::starting());
    vm.guest_status.set(std::nullopt);
    std::string name = profile.name;
    jobs::run(jobs::JobKind::Machine, name, "Start VM", start_job(std::move(profile)));
}

// Placeholder until shut-down lands.
void stop(const std::string&) {}

}  // namespace vandry
