/*
 * Checks, names and stores the SSH hosts a user added. Text from the form and entries from the
 * JSON file both become a HostEntry and pass through validate, which holds the rules for user,
 * host, port and key file. Loading gives up on the whole file at the first bad entry, and saving
 * replaces the file by a rename. The naming methods derive the shown label, the entry's key, the
 * daemon's URI and the known_hosts name from the same fields.
 */
#include "remote/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "platform/secure_files.hpp"
#include "vm_profile/locations.hpp"

namespace remote {
namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale and accented letters
// are refused.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The host part: a DNS name or IPv4 address, or an IPv6 address with or without brackets. Nothing
// that ssh would read as an option (a leading '-') or a shell as syntax.
common::Result<std::string> check_host(std::string_view h) {
    // Brackets are dropped here, so an IPv6 address is kept in one form however it was typed.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return common::err("The host name is missing (user@host)");
    if (h.size() > 253) return common::err("The host name is longer than 253 characters");
    if (h.front() == '-') return common::err("A host name cannot start with '-'");
    // A colon selects the IPv6 character set. A port typed behind a name is therefore refused:
    // host:2222 fails at its 'h', which is no hex digit.
    const bool v6 = h.find(':') != std::string_view::npos;
    for (char c : h) {
        const bool ok = v6 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                              c == '.')
                           : (name_char(c) && c != '_');
        if (!ok) return common::err(common::fill("The host name has a character SSH hosts do not have: '{}'", c));
    }
    return std::string(h);
}

common::Result<void> check_user(std::string_view u) {
    if (u.empty()) return common::err("The user name is missing (user@host)");
    if (u.size() > 32) return common::err("The user name is longer than 32 characters");
    // With a leading '-', the destination built from this name would read as an option to ssh.
    if (u.front() == '-') return common::err("A user name cannot start with '-'");
    for (char c : u)
        if (!name_char(c))
            return common::err(common::fill("The user name has a character user names do not have: '{}'", c));
    return common::success();
}

}  // namespace

std::string HostEntry::label() const {
    std::string s = destination();
    if (port != 22) s += common::fill(":{}", port);
    s += daemon == Daemon::System ? " (system)" : " (session)";
    return s;
}

std::string HostEntry::id() const {
    // The port is written even when it is 22, and the daemon is part of the key, so one host's two
    // daemons stay apart: user@host:22/system and user@host:22/session. The key file is not part
    // of it.
    return common::fill("{}:{}/{}", destination(), port, daemon == Daemon::System ? "system" : "session");
}

std::string HostEntry::libvirt_uri() const {
    return daemon == Daemon::System ? "qemu:///system" : "qemu:///session";
}

std::string HostEntry::known_hosts_name() const {
    if (port == 22) return host;
    return common::fill("[{}]:{}", host, port);
}

// Fills in user, host and port; key file and daemon keep their defaults for the caller to set.
common::Result<HostEntry> parse_destination(std::string_view destination, std::string_view port_text) {
    auto d = common::trim(destination);
    // The last '@' splits the text. In a@b@host the user becomes a@b, which validate then refuses
    // because of the '@'.
    auto at = d.rfind('@');
    if (at == std::string_view::npos) return common::err("Give the destination as user@host");
    HostEntry e;
    e.user = std::string(d.substr(0, at));
    auto host = check_host(d.substr(at + 1));
    if (!host) return std::move(host).take_error();
    e.host = *host;
    auto p = common::trim(port_text);
    if (!p.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        // Reading must end exactly at the end of the text, so 22x fails; 65536 reads well but is
        // out of range. An empty field never gets here and leaves port 22.
        if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535)
            return common::err(common::fill("The port must be a number from 1 to 65535, not \"{}\"", p));
        e.port = static_cast<std::uint16_t>(value);
    }
    if (auto ok = validate(e); !ok) return std::move(ok).take_error();
    return e;
}

common::Result<void> validate(const HostEntry& e) {
    if (auto u = check_user(e.user); !u) return u;
    auto h = check_host(e.host);
    if (!h) return std::move(h).take_error();
    // check_host returns the name without brackets, so a difference means they were stored.
    // known_hosts_name adds its own pair and would double them.
    if (*h != e.host) return common::err("The host name is stored without brackets");
    if (e.port == 0) return common::err("The port must be a number from 1 to 65535");
    // A relative path would depend on the folder the program was started in.
    if (e.key_file && !e.key_file->is_absolute()) return common::err("The key file must be given by its full path");
    return common::success();
}

std::filesystem::path hosts_file() { return vm_profile::vm_dir() / "hosts.json"; }

common::Result<std::vector<HostEntry>> load_hosts(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<HostEntry>{};
    std::ifstream in(file, std::ios::binary);
    if (!in) return common::err(common::fill("Could not read {}", common::path_text(file)));
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_array())
        return common::err(common::fill("{} is not a hosts file", common::path_text(file)));
    std::vector<HostEntry> out;
    for (const auto& h : doc["hosts"]) {
        // The null default lets a missing key and a value of the wrong type fail the same test.
        if (!h.is_object() || !h.value("user", nlohmann::json()).is_string() ||
            !h.value("host", nlohmann::json()).is_string())
            return common::err(common::fill("{} has an entry without user and host", common::path_text(file)));
        HostEntry e;
        e.user = h["user"].get<std::string>();
        e.host = h["host"].get<std::string>();
        const auto port = h.value("port", nlohmann::json(22));
        // The range is tested before the value is narrowed to 16 bits, where 65558 would turn into
        // 22.
        if (!port.is_number_integer() || port.get<long>() <= 0 || port.get<long>() > 65535)
            return common::err(common::fill("{}: {}'s port is not a port number", common::path_text(file), e.host));
        e.port = static_cast<std::uint16_t>(port.get<long>());
        if (h.contains("key_file") && h["key_file"].is_string())
            e.key_file = common::path_from_utf8(h["key_file"].get<std::string>());
        // A missing daemon, or a text other than "system", means the session daemon.
        e.daemon = h.value("daemon", std::string("session")) == "system" ? Daemon::System : Daemon::Session;
        // An entry edited by hand meets the same rules as one from the form.
        if (auto ok = validate(e); !ok)
            return common::err(common::fill("{}: {}", common::path_text(file), ok.error()));
        out.push_back(std::move(e));
    }
    return out;
}

common::Result<void> save_hosts(const std::filesystem::path& file, const std::vector<HostEntry>& hosts) {
    // The ordered type writes the keys in the order they are set here.
    nlohmann::ordered_json doc;
    doc["hosts"] = nlohmann::ordered_json::array();
    for (const auto& e : hosts) {
        nlohmann::ordered_json h;
        h["user"] = e.user;
        h["host"] = e.host;
        h["port"] = e.port;
        // Left out when there is none, which load_hosts reads back as no key file.
        if (e.key_file) h["key_file"] = common::path_text(*e.key_file);
        h["daemon"] = e.daemon == Daemon::System ? "system" : "session";
        doc["hosts"].push_back(std::move(h));
    }
    if (auto made = platform::create_dir_all(file.parent_path()); !made) return made;
    // Written whole under a new name and swapped in, so a crash never leaves half a hosts file.
    auto temp = file;
    // The new file lies beside the old one, so the rename stays within one filesystem.
    temp += ".new";
    if (auto w = platform::write_private_file(temp, doc.dump(2) + "\n"); !w) return w;
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        // After a failed rename the old hosts file is still in place, and just the new copy is
        // removed.
        platform::remove_file_quietly(temp);
        return common::err(common::fill("Could not save {}: {}", common::path_text(file), ec.message()));
    }
    return common::success();
}

}  // namespace remote
