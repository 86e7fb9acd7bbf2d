#include "machines/registry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/wake.hpp"

namespace machines {
namespace {

struct Registry {
    std::mutex m;
    std::map<std::string, std::unique_ptr<VmShared>, std::less<>> records;
};

// Never torn down: it holds the QEMU handles, whose drop would kill machines that must outlive
// the program.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// The names of the records whose status is Starting, Running or ShuttingDown.
struct Active {
    std::mutex m;
    std::set<std::string> names;
};

Active& active() {
    static auto* a = new Active;
    return *a;
}

}  // namespace

VmShared& shared_for(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto& slot = r.records[name];
    if (!slot) {
        slot = std::make_unique<VmShared>();
        slot->name = name;
    }
    return *slot;
}

std::vector<VmShared*> all_records() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    std::vector<VmShared*> out;
    out.reserve(r.records.size());
    for (auto& [name, rec] : r.records) out.push_back(rec.get());
    return out;
}

std::vector<std::string> active_names() {
    auto& a = active();
    std::lock_guard lock(a.m);
    return {a.names.begin(), a.names.end()};
}

VmStatus current_status(const std::string& name) { return shared_for(name).status.get(); }

void set_status(VmShared& vm, VmStatus status) {
    // The status and the set of active names change together, so that the frame loop can ask for
    // the few active machines without reading every record's status.
    auto& a = active();
    std::lock_guard lock(a.m);
    const bool now_active = status.is_active();
    vm.status.set(std::move(status));
    if (now_active) a.names.insert(vm.name);
    else a.names.erase(vm.name);
    common::wake_ui();
}

}  // namespace machines
