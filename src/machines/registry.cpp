#include "machines/registry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

}  // namespace

VmShared& shared_for(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto& slot = r.records[name];
    if (!slot) slot = std::make_unique<VmShared>();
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
    // No field is read under the registry's own lock; records and their keys never move or go.
    std::vector<std::pair<const std::string*, VmShared*>> all;
    {
        auto& r = registry();
        std::lock_guard lock(r.m);
        all.reserve(r.records.size());
        for (auto& [name, rec] : r.records) all.emplace_back(&name, rec.get());
    }
    std::vector<std::string> out;
    for (auto [name, rec] : all)
        if (rec->status.get().is_active()) out.push_back(*name);
    return out;
}

VmStatus current_status(const std::string& name) { return shared_for(name).status.get(); }

void set_status(VmShared& vm, VmStatus status) { vm.status.set(std::move(status)); }

}  // namespace machines
