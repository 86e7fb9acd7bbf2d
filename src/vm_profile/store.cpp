#include "vm_profile/store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/secure_files.hpp"
#include "vm_profile/locations.hpp"

namespace vm_profile {
namespace {

// The frame loop lists the profiles twice a second; parsing is skipped for files whose signature
// is unchanged. A file changed within the clock's granularity of being read could keep its
// signature, so a cached entry is trusted only once the file had been stable for a while before
// it was read.
class ListCache {
public:
    std::optional<VmProfile> get(const std::filesystem::path& file) {
        auto sig = platform::file_signature(file);
        if (!sig) return std::nullopt;
        std::int64_t now = wall_ns();
        {
            std::lock_guard lock(m_);
            auto it = entries_.find(file.native());
            if (it != entries_.end() && it->second.sig == *sig && it->second.trusted) return it->second.profile;
        }
        auto text = platform::read_file(file);
        std::optional<VmProfile> profile = text ? parse(*text) : std::nullopt;
        bool settled = std::max(sig->mtime_ns, sig->ctime_ns) < now - SETTLE_NS;
        std::lock_guard lock(m_);
        if (entries_.size() > 4096) entries_.clear();
        entries_[file.native()] = Entry{*sig, profile, settled};
        return profile;
    }

private:
    static constexpr std::int64_t SETTLE_NS = 2'000'000'000;
    static std::int64_t wall_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    struct Entry {
        platform::FileSignature sig;
        std::optional<VmProfile> profile;
        bool trusted;
    };
    std::mutex m_;
    std::unordered_map<std::filesystem::path::string_type, Entry> entries_;
};

ListCache& cache() {
    static auto* c = new ListCache;  // shared by every thread for the life of the process
    return *c;
}

}  // namespace

std::vector<VmProfile> list() {
    std::vector<VmProfile> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(profiles_dir(), ec);
    if (ec) return out;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        if (auto p = cache().get(path)) out.push_back(std::move(*p));
    }
    std::stable_sort(out.begin(), out.end(), [](const VmProfile& a, const VmProfile& b) { return a.name < b.name; });
    return out;
}

std::optional<VmProfile> load(const std::string& name) {
    auto text = platform::read_file(profile_path(name));
    if (!text) return std::nullopt;
    return parse(*text);
}

common::Result<void> save(const VmProfile& p) {
    if (auto made = platform::create_dir_all(profiles_dir()); !made)
        return common::err(common::fill("could not create profiles directory: {}", made.error()));
    auto text = serialize(p);
    if (!text) return common::err(common::fill("could not serialize profile: {}", text.error()));
    if (auto written = platform::replace_file_atomically(profile_path(p.name), *text); !written)
        return common::err(common::fill("could not write profile: {}", written.error()));
    return common::success();
}

bool is_valid_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return !load(name).has_value();
}

}  // namespace vm_profile
