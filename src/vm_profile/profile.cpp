#include "vm_profile/profile.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text.hpp"

namespace vm_profile {
namespace {

using nlohmann::json;

// No profile nests anywhere near this deep. The JSON reader builds one node per level, so a file
// of ten million "[" would otherwise cost gigabytes on every frame that re-reads the folder.
constexpr int MAX_NESTING = 64;

bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Parses the text, noting whether any object repeats a key: nlohmann would keep the last of two
// equal keys silently, where a profile with one must be rejected.
std::optional<json> parse_rejecting_duplicates(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    if (!nesting_within(text, MAX_NESTING)) return std::nullopt;
    try {
        json doc = json::parse(text.begin(), text.end(), cb);
        if (duplicate) return std::nullopt;
        return doc;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

template <class T>
bool as_uint(const json& v, T& out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(n);
        return true;
    }
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

template <class T>
bool read_uint(const json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    return it != obj.end() && as_uint(*it, out);
}

// Optional members: missing keeps the default; present must have the right kind.
bool read_ports(const json& obj, const char* key, std::vector<std::uint16_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    out.clear();
    out.reserve(it->size());
    for (const auto& v : *it) {
        std::uint16_t port;
        if (!as_uint(v, port)) return false;
        out.push_back(port);
    }
    return true;
}

bool read_bool(const json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool read_string(const json& obj, const char* key, std::string& out, bool required) {
    auto it = obj.find(key);
    if (it == obj.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

json ports_json(const std::vector<std::uint16_t>& ports) {
    json a = json::array();
    for (auto p : ports) a.push_back(p);
    return a;
}

}  // namespace

std::string default_cpu_model() { return "qemu64"; }

namespace {

struct FirmwareWords {
    Firmware firmware;
    std::string_view key, label;
};

constexpr FirmwareWords FIRMWARE_WORDS[] = {
    {Firmware::Bios, "bios", "BIOS"},
    {Firmware::Uefi, "uefi", "UEFI"},
    {Firmware::UefiSecure, "uefi-secure", "UEFI with Secure Boot"},
};

const FirmwareWords& words_of(Firmware f) {
    for (const auto& w : FIRMWARE_WORDS)
        if (w.firmware == f) return w;
    return FIRMWARE_WORDS[0];
}

}  // namespace

std::string_view firmware_key(Firmware f) { return words_of(f).key; }
std::string_view firmware_label(Firmware f) { return words_of(f).label; }

std::optional<Firmware> firmware_from_key(std::string_view key) {
    for (const auto& w : FIRMWARE_WORDS)
        if (w.key == key) return w.firmware;
    return std::nullopt;
}

std::optional<VmProfile> parse(std::string_view text) {
    auto parsed = parse_rejecting_duplicates(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& doc = *parsed;

    VmProfile p;
    std::string disk;
    if (!read_string(doc, "name", p.name, true) || !read_string(doc, "qcow2_path", disk, true)) return std::nullopt;
    p.qcow2_path = common::path_from_utf8(disk);
    if (auto it = doc.find("iso_path"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        p.iso_path = common::path_from_utf8(it->get<std::string>());
    }
    if (!read_uint(doc, "ram_mb", p.ram_mb) || !read_uint(doc, "cpus", p.cpus) ||
        !read_uint(doc, "spice_port", p.spice_port) || !read_uint(doc, "ssh_host_port", p.ssh_host_port))
        return std::nullopt;
    if (!read_ports(doc, "extra_udp_hostfwds", p.extra_udp_hostfwds) ||
        !read_ports(doc, "extra_tcp_hostfwds", p.extra_tcp_hostfwds) ||
        !read_ports(doc, "local_tcp_hostfwds", p.local_tcp_hostfwds))
        return std::nullopt;
    if (!read_bool(doc, "auto_start", p.auto_start) || !read_bool(doc, "gpu_accel", p.gpu_accel)) return std::nullopt;
    if (!read_string(doc, "cpu_model", p.cpu_model, false) || !read_string(doc, "notes", p.notes, false))
        return std::nullopt;
    // A firmware word this version does not know is refused rather than started as a BIOS machine,
    // which an installed UEFI guest would not boot from.
    if (auto it = doc.find("firmware"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        auto f = firmware_from_key(it->get<std::string>());
        if (!f) return std::nullopt;
        p.firmware = *f;
    }
    return p;
}

common::Result<std::string> serialize(const VmProfile& p) {
    auto disk = common::path_to_utf8(p.qcow2_path);
    std::optional<std::string> iso;
    if (p.iso_path) iso = common::path_to_utf8(*p.iso_path);
    if (!disk || (p.iso_path && !iso)) return common::err("path contains invalid UTF-8 characters");
    nlohmann::ordered_json doc;
    doc["name"] = p.name;
    doc["qcow2_path"] = *disk;
    doc["iso_path"] = iso ? nlohmann::ordered_json(*iso) : nlohmann::ordered_json(nullptr);
    doc["ram_mb"] = p.ram_mb;
    doc["cpus"] = p.cpus;
    doc["spice_port"] = p.spice_port;
    doc["ssh_host_port"] = p.ssh_host_port;
    doc["extra_udp_hostfwds"] = ports_json(p.extra_udp_hostfwds);
    doc["extra_tcp_hostfwds"] = ports_json(p.extra_tcp_hostfwds);
    doc["local_tcp_hostfwds"] = ports_json(p.local_tcp_hostfwds);
    doc["auto_start"] = p.auto_start;
    doc["cpu_model"] = p.cpu_model;
    doc["gpu_accel"] = p.gpu_accel;
    doc["notes"] = p.notes;
    if (p.firmware != Firmware::Bios) doc["firmware"] = std::string(firmware_key(p.firmware));
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return common::err(e.what());
    }
}

}  // namespace vm_profile
