/*
 * Turns the text of one machine's profile file into a VmProfile and back. parse_checked first has
 * the text screened for encoding, nesting depth and repeated keys, then reads each member and
 * stops at the first bad one with a message; parse gives the same result without the reason. Keys
 * outside the known list travel as JSON text in other_keys, and serialize puts them back after the
 * known ones. Values that read well but cannot run, such as zero memory, are left to
 * unusable_values. The functions share no mutable state, only constant tables.
 */
#include "vm_profile/profile.hpp"

#include <algorithm>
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

// Scans the raw bytes once without building anything, so it can run ahead of the parser. Brackets
// inside strings do not count. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so none
// can be mistaken for a quote, backslash or bracket.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escape covers exactly one character. In "a\"[" the quote after the backslash does
            // not end the string, so the bracket stays text; in "a\\" the second backslash uses up
            // the escape and the next quote does end it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The limit itself is allowed: with 64, the 64th open bracket passes and the 65th
            // stops the scan.
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // True says only that the depth is acceptable. Unbalanced or mismatched brackets also get here
    // and are left for the parser to report.
    return true;
}

// Parses the text, noting whether any object repeats a key: nlohmann would keep the last of two
// equal keys silently, where a profile with one must be rejected.
// A profile saved as UTF-16 (Notepad's "Unicode") is JSON to a person but not to the parser.
std::optional<std::string_view> wide_encoding(std::string_view text) {
    if (text.starts_with("\xFF\xFE")) return "UTF-16 (little-endian)";
    if (text.starts_with("\xFE\xFF")) return "UTF-16 (big-endian)";
    // Without a mark: ASCII in UTF-16 has a zero byte beside every letter.
    if (text.size() >= 2 && text[0] == '{' && text[1] == '\0') return "UTF-16 (little-endian)";
    if (text.size() >= 2 && text[0] == '\0' && text[1] == '{') return "UTF-16 (big-endian)";
    return std::nullopt;
}

common::Result<json> parse_rejecting_duplicates(std::string_view text) {
    // One set of keys per object still open, innermost last, so a key counts as repeated only
    // within its own object: {"a":{"b":1},"b":2} is accepted, {"b":1,"b":2} is not.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                // insert reports false in second when the key is already in the set. Only the
                // first repeat found is kept for the message.
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        // Returning true keeps the value in the document; false would make the parser drop it.
        return true;
    };
    // Asked before parsing so that the user gets advice on how to save the file instead of a
    // syntax error at its first bytes.
    if (auto encoding = wide_encoding(text))
        return common::err(common::fill("{} text, not UTF-8 (in Notepad: Save As, Encoding \"UTF-8\")", *encoding));
    if (!nesting_within(text, MAX_NESTING))
        return common::err(common::fill("nested more than {} levels deep", MAX_NESTING));
    try {
        json doc = json::parse(text.begin(), text.end(), cb);
        // Looked at only after the parse has finished, so a syntax error anywhere in the text is
        // reported ahead of a repeated key.
        if (duplicate) return common::err(common::fill("the key \"{}\" is given twice", *duplicate));
        return doc;
    } catch (const json::exception& e) {
        // nlohmann's messages start with an identifier in brackets that says nothing to a user.
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        // "parse error at line 3, column 7: …" reads as where the JSON goes wrong.
        constexpr std::string_view AT = "parse error at ";
        if (what.starts_with(AT)) return common::err(common::fill("not valid JSON at {}", what.substr(AT.size())));
        return common::err(common::fill("not valid JSON: {}", what));
    }
}

// Stores the number only if it fits T, and leaves out untouched otherwise. For a 16-bit T, 65535
// is taken while 65536 and -1 are refused. 4096.0 is refused as well, because the parser holds it
// as a floating-point value.
template <class T>
bool as_uint(const json& v, T& out) {
    if (!v.is_number_integer()) return false;
    // is_number_integer holds for signed and unsigned storage alike. The unsigned case is read as
    // 64-bit unsigned so that a value above the signed maximum is compared with T's limit as it
    // is, not after wrapping to a negative.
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

// Unlike the optional readers below, a missing key is a failure here. The caller's bad() tells the
// two cases apart by looking the key up again.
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
    // A list in the file replaces what out held. If a later element is refused, out is left partly
    // filled, so the caller must discard it, as parse_checked does by returning an error.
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

// Every key parse_checked reads must be listed here. One left out would land in other_keys as well
// as in its field, and serialize would then overwrite the field's current value with the old text.
constexpr std::string_view KNOWN_KEYS[] = {
    "name",         "qcow2_path", "iso_path",  "ram_mb",   "cpus",  "spice_port", "ssh_host_port", "extra_udp_hostfwds",
    "extra_tcp_hostfwds", "local_tcp_hostfwds", "auto_start", "cpu_model", "gpu_accel", "notes", "firmware",
    "acceleration",
};

bool is_known_key(std::string_view key) {
    return std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), key) != std::end(KNOWN_KEYS);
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

// The one table behind both directions, key to value and value to key. A new Firmware value needs
// its row here, or words_of falls back to the first row and the machine would be saved as "bios".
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

std::string_view acceleration_key(Acceleration a) {
    switch (a) {
        case Acceleration::Hardware: return "hardware";
        case Acceleration::Software: return "software";
        case Acceleration::Automatic: break;
    }
    // Empty for Automatic, which has no word in the file; serialize leaves the key out in that
    // case and does not ask.
    return {};
}

std::optional<Acceleration> acceleration_from_key(std::string_view key) {
    if (key == "hardware") return Acceleration::Hardware;
    if (key == "software") return Acceleration::Software;
    return std::nullopt;
}

common::Result<VmProfile> parse_checked(std::string_view text) {
    auto parsed = parse_rejecting_duplicates(text);
    if (!parsed) return std::move(parsed).take_error();
    if (!parsed->is_object()) return common::err("not a JSON object");
    const json& doc = *parsed;
    // The first key that is missing or holds the wrong kind of value.
    auto bad = [&](const char* key, std::string_view want) {
        if (!doc.contains(key)) return common::err(common::fill("\"{}\" is missing", key));
        return common::err(common::fill("\"{}\" is not {}", key, want));
    };
    constexpr std::string_view TEXT = "a string", U32 = "a whole number from 0 to 4294967295",
                               U16 = "a whole number from 0 to 65535", FLAG = "true or false",
                               PORTS = "a list of whole numbers from 0 to 65535";

    VmProfile p;
    std::string disk;
    if (!read_string(doc, "name", p.name, true)) return bad("name", TEXT);
    if (!read_string(doc, "qcow2_path", disk, true)) return bad("qcow2_path", TEXT);
    p.qcow2_path = common::path_from_utf8(disk);
    // A null and a missing key both mean no ISO; serialize writes null for it.
    if (auto it = doc.find("iso_path"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return bad("iso_path", "a string or null");
        p.iso_path = common::path_from_utf8(it->get<std::string>());
    }
    // Zero passes here and in the three reads that follow, since it is within range. Such a
    // profile still loads, and unusable_values explains what is wrong with it.
    if (!read_uint(doc, "ram_mb", p.ram_mb)) return bad("ram_mb", U32);
    if (!read_uint(doc, "cpus", p.cpus)) return bad("cpus", U32);
    if (!read_uint(doc, "spice_port", p.spice_port)) return bad("spice_port", U16);
    if (!read_uint(doc, "ssh_host_port", p.ssh_host_port)) return bad("ssh_host_port", U16);
    for (auto [key, list] : {std::pair{"extra_udp_hostfwds", &p.extra_udp_hostfwds},
                             std::pair{"extra_tcp_hostfwds", &p.extra_tcp_hostfwds},
                             std::pair{"local_tcp_hostfwds", &p.local_tcp_hostfwds}})
        if (!read_ports(doc, key, *list)) return bad(key, PORTS);
    if (!read_bool(doc, "auto_start", p.auto_start)) return bad("auto_start", FLAG);
    if (!read_bool(doc, "gpu_accel", p.gpu_accel)) return bad("gpu_accel", FLAG);
    // When the key is absent the field keeps the initial value from VmProfile, here "qemu64".
    if (!read_string(doc, "cpu_model", p.cpu_model, false)) return bad("cpu_model", TEXT);
    if (!read_string(doc, "notes", p.notes, false)) return bad("notes", TEXT);
    // A firmware word this version does not know is refused rather than started as a BIOS machine,
    // which an installed UEFI guest would not boot from.
    if (auto it = doc.find("firmware"); it != doc.end()) {
        constexpr std::string_view FIRMWARE = "\"bios\", \"uefi\" or \"uefi-secure\"";
        if (!it->is_string()) return bad("firmware", FIRMWARE);
        auto f = firmware_from_key(it->get<std::string>());
        if (!f) return bad("firmware", FIRMWARE);
        p.firmware = *f;
    }
    if (auto it = doc.find("acceleration"); it != doc.end()) {
        constexpr std::string_view ACCELERATION = "\"hardware\" or \"software\"";
        if (!it->is_string()) return bad("acceleration", ACCELERATION);
        auto a = acceleration_from_key(it->get<std::string>());
        if (!a) return bad("acceleration", ACCELERATION);
        p.acceleration = *a;
    }
    // The document keeps its keys sorted, so unknown ones are collected in alphabetical order
    // rather than in the order of the file.
    for (const auto& [key, value] : doc.items())
        if (!is_known_key(key)) p.other_keys.emplace_back(key, value.dump());
    return p;
}

std::optional<VmProfile> parse(std::string_view text) {
    auto p = parse_checked(text);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Collects every problem instead of stopping at the first. A port list adds one sentence however
// many zeros it holds.
std::vector<std::string> unusable_values(const VmProfile& p) {
    std::vector<std::string> out;
    if (p.ram_mb == 0)
        out.push_back("\"ram_mb\" is 0: a guest needs memory, and QEMU would quietly give it its own default instead");
    if (p.cpus == 0)
        out.push_back("\"cpus\" is 0: a guest needs a processor, and QEMU would quietly give it its own default instead");
    if (p.spice_port == 0) out.push_back("\"spice_port\" is 0, which no console can be reached on");
    if (p.ssh_host_port == 0) out.push_back("\"ssh_host_port\" is 0, which cannot be forwarded");
    for (auto [key, list] : {std::pair{"extra_udp_hostfwds", &p.extra_udp_hostfwds},
                             std::pair{"extra_tcp_hostfwds", &p.extra_tcp_hostfwds},
                             std::pair{"local_tcp_hostfwds", &p.local_tcp_hostfwds}})
        if (std::find(list->begin(), list->end(), std::uint16_t{0}) != list->end())
            out.push_back(common::fill("\"{}\" holds port 0, which cannot be forwarded", key));
    return out;
}

common::Result<std::string> serialize(const VmProfile& p) {
    auto disk = common::path_to_utf8(p.qcow2_path);
    std::optional<std::string> iso;
    if (p.iso_path) iso = common::path_to_utf8(*p.iso_path);
    // An absent ISO path is fine; only one that is present and could not be converted is an error,
    // hence the test of p.iso_path beside iso.
    if (!disk || (p.iso_path && !iso)) return common::err("path contains invalid UTF-8 characters");
    // The ordered variant writes keys in the order they are assigned below, where plain json would
    // sort them. Moving a line here changes the layout of every saved file.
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
    if (p.acceleration != Acceleration::Automatic) doc["acceleration"] = std::string(acceleration_key(p.acceleration));
    try {
        // The check keeps an entry bearing a known key from replacing the value set from its own
        // field above.
        for (const auto& [key, value] : p.other_keys)
            if (!is_known_key(key)) doc[key] = nlohmann::ordered_json::parse(value);
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        // Reached when a stored value is not valid JSON text, or when dump meets a string, such as
        // the name or notes, that is not valid UTF-8.
        return common::err(e.what());
    }
}

}  // namespace vm_profile
