#include "host_gpu/linux_counters.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "tools/tools.hpp"

namespace host_gpu {
namespace {

// A counter file holds a number and a line feed; anything longer is not one.
constexpr std::size_t MAX_FILE_BYTES = 256;
// No adapter has a pebibyte of video memory; a larger figure is a broken file.
constexpr std::uint64_t MAX_VRAM_BYTES = std::uint64_t(1) << 50;
constexpr std::uint64_t MIB = 1024 * 1024;
// How much of an unexpected text a message quotes.
constexpr std::size_t QUOTE_CHARS = 120;

std::string os_error_text(int code) {
    return common::fill("{} (os error {})", std::strerror(code), code);
}

// What a message quotes of a text that should have been a number: readable and short.
std::string shown(std::string_view text) {
    auto s = common::utf8_lossy(common::trim(text));
    if (s.size() > QUOTE_CHARS) s = s.substr(0, QUOTE_CHARS) + "…";
    return s;
}

// The open file's first bytes, from its start, at most MAX_FILE_BYTES + 1 of them so an overlong
// one shows. A sysfs file is made afresh by each read from its start.
common::Result<std::string> read_from_start(std::FILE* f) {
    std::rewind(f);
    std::string buf(MAX_FILE_BYTES + 1, '\0');
    errno = 0;
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (std::ferror(f)) return common::err(os_error_text(errno ? errno : EIO));
    buf.resize(n);
    return buf;
}

common::Result<std::string> read_small(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(common::path_text(file).c_str(), "rb");
    if (!f) return common::err(os_error_text(errno));
    auto text = read_from_start(f);
    std::fclose(f);
    return text;
}

std::optional<std::string> read_line_file(const std::filesystem::path& file) {
    auto text = read_small(file);
    if (!text || text->size() > MAX_FILE_BYTES) return std::nullopt;
    return common::utf8_lossy(common::trim(*text));
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

constexpr const char* AMDGPU_FILES[3] = {"gpu_busy_percent", "mem_info_vram_total", "mem_info_vram_used"};

// "card0" → 0; connectors ("card0-DP-1") and other entries → none.
std::optional<std::uint64_t> card_number(const std::string& entry) {
    if (entry.rfind("card", 0) != 0) return std::nullopt;
    return whole_number(std::string_view(entry).substr(4));
}

std::string vendor_name(std::string_view id) {
    if (id == "1002") return "AMD";
    if (id == "10de") return "NVIDIA";
    if (id == "8086") return "Intel";
    return "";
}

// "0x1002" → "1002"; none unless it is four hex digits after the prefix.
std::optional<std::string> pci_id(const std::filesystem::path& file) {
    auto text = read_line_file(file);
    if (!text || text->size() != 6 || text->rfind("0x", 0) != 0) return std::nullopt;
    auto hex = text->substr(2);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

// The board's own name when the driver publishes one (amdgpu's product_name, from the board's
// FRU memory), else the vendor and the PCI ids, as lspci would start.
std::string adapter_name(const std::filesystem::path& device) {
    if (auto product = read_line_file(device / "product_name"); product && !product->empty()) return *product;
    auto vendor = pci_id(device / "vendor");
    auto id = pci_id(device / "device");
    if (!vendor) return "GPU";
    auto who = vendor_name(*vendor);
    auto ids = common::fill("{}:{}", *vendor, id.value_or("????"));
    return who.empty() ? common::fill("GPU {}", ids) : common::fill("{} GPU {}", who, ids);
}

// The device folder is a link into /sys/devices whose last part is the PCI address.
std::string pci_address(const std::filesystem::path& device) {
    std::error_code ec;
    auto real = std::filesystem::canonical(device, ec);
    if (ec) return "";
    auto name = common::path_text(real.filename());
    bool looks = name.size() == 12 && name[4] == ':' && name[7] == ':' && name[10] == '.';
    return looks ? name : "";
}

std::string driver_name(const std::filesystem::path& device) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(device / "driver", ec);
    return ec ? "" : common::path_text(target.filename());
}

bool has_counters(const Adapter& a) { return a.driver == "amdgpu" || a.driver == "nvidia"; }

std::vector<std::string> fields(std::string_view line, std::size_t at_most) {
    std::vector<std::string> out;
    while (out.size() + 1 < at_most) {
        auto comma = line.find(',');
        if (comma == std::string_view::npos) break;
        out.push_back(common::trimmed(line.substr(0, comma)));
        line.remove_prefix(comma + 1);
    }
    out.push_back(common::trimmed(line));
    return out;
}

// nvidia-smi writes these where a board does not report a value.
bool not_reported(const std::string& field) { return field == "[N/A]" || field == "[Not Supported]"; }

common::Result<std::uint64_t> nvidia_mib(const std::string& field, const char* what) {
    if (not_reported(field)) return std::uint64_t(0);
    auto v = whole_number(field);
    if (!v || *v > MAX_VRAM_BYTES / MIB)
        return common::err(common::fill("nvidia-smi printed \"{}\" for the {}, which is no amount of MiB", shown(field), what));
    return *v * MIB;
}

}  // namespace

common::Result<Adapter> find_adapter(const std::filesystem::path& sysfs_root) {
    const auto drm = sysfs_root / "class" / "drm";
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> cards;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = card_number(common::path_text(it->path().filename())))
            if (std::error_code dec; std::filesystem::is_directory(it->path() / "device", dec))
                cards.emplace_back(*n, it->path());
    if (cards.empty())
        return common::err(common::fill("no GPU counters on this machine: no display adapter in {}", common::path_text(drm)));
    std::sort(cards.begin(), cards.end());
    std::optional<Adapter> first;
    for (const auto& [n, card] : cards) {
        Adapter a;
        a.device = card / "device";
        a.driver = driver_name(a.device);
        if (!has_counters(a) && first) continue;
        a.name = adapter_name(a.device);
        a.pci_address = pci_address(a.device);
        if (has_counters(a)) return a;
        first = std::move(a);
    }
    return *first;
}

std::string no_counters_message(const Adapter& a) {
    if (a.driver.empty()) return common::fill("no GPU counters on this machine: {} has no driver bound", a.name);
    return common::fill("no GPU counters on this machine: the {} driver of {} gives no utilization or video memory "
                        "figures without root",
                        a.driver, a.name);
}

AmdgpuFiles::AmdgpuFiles(std::filesystem::path device) : device_(std::move(device)) {}

AmdgpuFiles::~AmdgpuFiles() {
    for (auto* f : files_)
        if (f) std::fclose(f);
}

common::Result<std::uint64_t> AmdgpuFiles::counter(std::size_t which, std::uint64_t max, std::string_view unit) {
    const char* file = AMDGPU_FILES[which];
    auto fail = [&](const std::string& why) {
        return common::err(common::fill("could not read the amdgpu counter {}: {}", common::path_text(device_ / file), why));
    };
    if (!files_[which]) {
        files_[which] = std::fopen(common::path_text(device_ / file).c_str(), "rb");
        if (!files_[which]) return fail(os_error_text(errno));
    }
    auto text = read_from_start(files_[which]);
    if (!text) return fail(text.error());
    if (text->size() > MAX_FILE_BYTES)
        return common::err(common::fill("the amdgpu counter {} holds more than {} bytes, which is no counter", file,
                                        MAX_FILE_BYTES));
    auto v = whole_number(common::trim(*text));
    if (!v)
        return common::err(
            common::fill("the amdgpu counter {} holds \"{}\", which is no whole number", file, shown(*text)));
    if (*v > max) return common::err(common::fill("the amdgpu counter {} reads {}, above {}{}", file, *v, max, unit));
    return *v;
}

common::Result<CounterReading> AmdgpuFiles::read() {
    // Files once open may go on reading after the card is unplugged (sysfs says ENODEV, but a
    // plain file reads on), so the folder is looked for too: every few readings, as each second
    // would cost more than the readings themselves.
    if (std::error_code ec; readings_++ % FOLDER_CHECK_EVERY == 0 && !std::filesystem::is_directory(device_, ec))
        return common::err(common::fill("the display adapter at {} is gone", common::path_text(device_)));
    auto busy = counter(0, 100, " %");
    // A card the kernel has put to sleep (a laptop's discrete GPU, idle) may refuse the busy
    // figure rather than wake; asleep, it is idle.
    if (!busy && read_line_file(device_ / "power" / "runtime_status") == "suspended") busy = std::uint64_t(0);
    if (!busy) return std::move(busy).take_error();
    // The card's size does not change while it is there: read once.
    if (!total_) {
        auto total = counter(1, MAX_VRAM_BYTES, " bytes");
        if (!total) return std::move(total).take_error();
        total_ = *total;
    }
    auto total = total_;
    auto used = counter(2, *total, " bytes, the total");
    if (!used) return std::move(used).take_error();
    CounterReading r;
    r.sample.busy_percent = static_cast<float>(*busy);
    r.sample.dedicated_bytes = *used;
    r.total_vram_bytes = *total;
    return r;
}

common::Result<CounterReading> read_amdgpu(const std::filesystem::path& device) { return AmdgpuFiles(device).read(); }

platform::Command nvidia_smi_command(const Adapter& adapter) {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::NvidiaSmi);
    cmd.args = {"--query-gpu=utilization.gpu,memory.used,memory.total,name", "--format=csv,noheader,nounits",
                "-l", "1"};
    // The adapter found, by its PCI address; without one, nvidia-smi's first.
    cmd.args.insert(cmd.args.begin(), {"-i", adapter.pci_address.empty() ? "0" : adapter.pci_address});
    cmd.in = platform::Stdio::null();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::null();
    cmd.kill_on_drop = true;
    cmd.die_with_parent = true;
    return cmd;
}

common::Result<std::optional<NvidiaLine>> parse_nvidia_line(std::string_view line) {
    auto text = common::trim(line);
    if (text.empty()) return std::optional<NvidiaLine>();
    // nvidia-smi reports its own failures (no driver, no such GPU) as one plain line.
    if (text.find(',') == std::string_view::npos) return common::err(common::fill("nvidia-smi: {}", shown(text)));
    auto f = fields(text, 4);
    if (f.size() < 4)
        return common::err(
            common::fill("nvidia-smi printed {} of the 4 fields asked for: \"{}\"", f.size(), shown(text)));
    auto busy = whole_number(f[0]);
    if (!busy || *busy > 100)
        return common::err(common::fill("nvidia-smi printed \"{}\" for the GPU utilization, which is no percentage",
                                        shown(f[0])));
    auto used = nvidia_mib(f[1], "memory in use");
    if (!used) return std::move(used).take_error();
    auto total = nvidia_mib(f[2], "total memory");
    if (!total) return std::move(total).take_error();
    NvidiaLine out;
    out.reading.sample.busy_percent = static_cast<float>(*busy);
    out.reading.sample.dedicated_bytes = *used;
    out.reading.total_vram_bytes = *total;
    out.name = f[3].empty() ? std::string("NVIDIA GPU") : common::utf8_lossy(f[3]);
    return std::optional<NvidiaLine>(std::move(out));
}

}  // namespace host_gpu
