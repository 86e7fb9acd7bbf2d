#include "vm_profile/store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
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
    common::Result<VmProfile> get(const std::filesystem::path& file) {
        auto sig = platform::file_signature(file);
        if (!sig) return common::err("could not be read");
        std::int64_t now = wall_ns();
        {
            std::lock_guard lock(m_);
            auto it = entries_.find(file.native());
            if (it != entries_.end() && it->second.sig == *sig && it->second.trusted) return it->second.profile;
        }
        auto text = platform::read_file(file);
        auto profile = text ? parse_checked(*text) : common::Result<VmProfile>(common::err("could not be read"));
        bool settled = std::max(sig->mtime_ns, sig->ctime_ns) < now - SETTLE_NS;
        std::lock_guard lock(m_);
        if (entries_.size() > 4096) entries_.clear();
        entries_.insert_or_assign(file.native(), Entry{*sig, profile, settled});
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
        common::Result<VmProfile> profile;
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

Listing list_all() {
    Listing out;
    std::error_code ec;
    std::filesystem::directory_iterator it(profiles_dir(), ec);
    if (ec) return out;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        std::error_code kind_ec;  // kept apart: an error here must not end the walk
        if (path.extension() != ".json" || it->is_directory(kind_ec)) continue;
        auto p = cache().get(path);
        if (p) out.profiles.push_back(std::move(*p));
        else out.broken.push_back({path.filename(), p.error()});
    }
    std::stable_sort(out.profiles.begin(), out.profiles.end(),
                     [](const VmProfile& a, const VmProfile& b) { return common::natural_less(a.name, b.name); });
    std::sort(out.broken.begin(), out.broken.end(),
              [](const BrokenProfile& a, const BrokenProfile& b) { return a.file < b.file; });
    return out;
}

std::vector<VmProfile> list() { return list_all().profiles; }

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

namespace {

// Blocks of code points that hold letters (and the marks written with them) of the scripts people
// name things in; their punctuation and symbols lie outside them or are cut out below.
bool is_letter(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range LETTERS[] = {
        {0x00C0, 0x024F},  // Latin-1 letters, Latin Extended-A and -B
        {0x0250, 0x02AF},  // IPA
        {0x0300, 0x036F},  // combining marks (a decomposed é)
        {0x0370, 0x03FF},  // Greek
        {0x0400, 0x052F},  // Cyrillic
        {0x0531, 0x0587},  // Armenian
        {0x05D0, 0x05EA},  // Hebrew
        {0x0620, 0x064A},  // Arabic
        {0x0900, 0x0DFF},  // the Indic scripts
        {0x0E01, 0x0E3A},  // Thai
        {0x10A0, 0x10FF},  // Georgian
        {0x1E00, 0x1FFF},  // Latin Extended Additional, Greek Extended
        {0x3041, 0x30FF},  // Hiragana, Katakana
        {0x3400, 0x4DBF},  // CJK Extension A
        {0x4E00, 0x9FFF},  // CJK
        {0xAC00, 0xD7A3},  // Hangul
    };
    if (c == 0x00D7 || c == 0x00F7 || c == 0x037E || c == 0x0387 || c == 0x0964 || c == 0x0965 || c == 0x30FB)
        return false;  // × ÷ ; · । ॥ ・
    for (const auto& r : LETTERS)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

// The next code point of well-formed UTF-8 (shortest form, no surrogates), or none.
std::optional<char32_t> next_code_point(std::string_view& s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    const std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || s.size() < n) return std::nullopt;
    char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < SHORTEST[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    s.remove_prefix(n);
    return c;
}

}  // namespace

bool name_characters_ok(std::string_view name, std::string_view also) {
    if (name.empty()) return false;
    while (!name.empty()) {
        auto c = next_code_point(name);
        if (!c) return false;
        const bool ascii_ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                              (*c < 0x80 && also.find(static_cast<char>(*c)) != std::string_view::npos);
        if (!ascii_ok && !is_letter(*c)) return false;
    }
    return true;
}

bool is_machine_name(const std::string& name) { return name_characters_ok(name); }

bool is_valid_name(const std::string& name) { return is_machine_name(name) && !load(name).has_value(); }

namespace {

// What the program makes of a machine's name, each with the limit it must stay within.
struct Derived {
    const char* file;   // what the file name is, in a sentence
    const char* whole;  // what the whole path is
    std::filesystem::path path;
};

std::string too_long(const char* what, std::size_t length, std::size_t limit, const char* kind,
                     const std::filesystem::path& path) {
    return common::fill("The name is too long: {} would be {} characters, over the {}-character limit of {} ({}).",
                        what, length, limit, kind, common::path_text(path));
}

}  // namespace

std::optional<std::string> name_problem(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A backup's name adds the time in seconds and, for a second one in the same second, a count.
    const Derived files[] = {
        {"its profile's file name", "its profile's path", profile_path(name)},
        {"its disk's file name", "its disk's path", vm_dir() / common::path_from_utf8(name + ".qcow2")},
        {"its QEMU log's file name", "its QEMU log's path", qemu_stderr_log_path(name)},
        {"its password file's name", "its password file's path",
         qmp_runtime_dir() / common::path_from_utf8(common::fill("vandry-spice-secret-{}.txt", name))},
        {"its viewer file's name", "its viewer file's path", qmp_runtime_dir() / common::path_from_utf8(common::fill("vandry-{}.vv", name))},
        {"a backup's file name", "a backup's path",
         vm_dir() / "backups" / common::path_from_utf8(common::fill("{}-99999999999-999.qcow2", name))},
    };
    for (const auto& f : files)
        if (auto n = f.path.filename().native().size(); n > platform::MAX_FILE_NAME)
            return too_long(f.file, n, platform::MAX_FILE_NAME, "a file name", f.path.filename());
    for (const auto& f : files)
        if (auto n = f.path.native().size(); n > platform::MAX_PATH_LENGTH)
            return too_long(f.whole, n, platform::MAX_PATH_LENGTH, "a path", f.path);
    const auto socket = qmp_runtime_dir() / common::path_from_utf8(name + ".qmp");
    if (auto n = socket.native().size(); n > MAX_SOCKET_PATH)
        return too_long("its monitor socket path", n, MAX_SOCKET_PATH, "a socket address", socket);
    return std::nullopt;
}

}  // namespace vm_profile
