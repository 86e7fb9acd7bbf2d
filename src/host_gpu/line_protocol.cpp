/*
 * Supplies the PowerShell counter script and turns each line it prints into a change of the shared
 * GPU state. Text goes through parse_line, which splits it and picks a parser by its first word,
 * and the resulting Line goes to apply_line. Parsing touches no state, so a malformed line ends as
 * an IgnoredLine or as default values, not as an error.
 */
#include "host_gpu/line_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/text.hpp"
#include "host_gpu/state.hpp"

namespace host_gpu {
namespace {

// Every brace is the script's own; nothing is filled in.
constexpr std::string_view SCRIPT = R"ps(
$ErrorActionPreference = 'SilentlyContinue'
$total = 0
$name = ''
foreach ($k in Get-ChildItem 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}') {
    $p = Get-ItemProperty $k.PSPath
    $m = $p.'HardwareInformation.qwMemorySize'
    if ($m -ne $null -and [uint64]$m -gt $total) { $total = [uint64]$m; $name = $p.DriverDesc }
}
[Console]::Out.WriteLine('ADAPTER ' + $total + ' ' + $name)
[Console]::Out.Flush()
Get-Counter -Counter '\GPU Engine(*)\Utilization Percentage', '\GPU Adapter Memory(*)\Dedicated Usage' -Continuous -SampleInterval 1 | ForEach-Object {
    $eng = @{}
    $ded = 0.0
    foreach ($c in $_.CounterSamples) {
        if ($c.Path -like '*utilization percentage*') {
            $key = $c.InstanceName -replace '^pid_\d+_', ''
            $eng[$key] = [double]$eng[$key] + $c.CookedValue
        } elseif ($c.CookedValue -gt $ded) {
            $ded = $c.CookedValue
        }
    }
    $util = 0.0
    foreach ($v in $eng.Values) { if ($v -gt $util) { $util = $v } }
    [Console]::Out.WriteLine('S ' + [int][math]::Round($util * 10) + ' ' + [int64]$ded)
    [Console]::Out.Flush()
}
)ps";

// Views into the line being parsed, valid only while its text lives; a missing piece is none,
// which differs from an empty one.
struct Pieces {
    std::string_view first;
    std::optional<std::string_view> second, rest;
};

// At most three pieces split at single spaces; the last keeps any further spaces.
Pieces split3(std::string_view s) {
    Pieces p;
    auto a = s.find(' ');
    p.first = s.substr(0, a);
    if (a == std::string_view::npos) return p;
    s.remove_prefix(a + 1);
    auto b = s.find(' ');
    p.second = s.substr(0, b);
    if (b != std::string_view::npos) p.rest = s.substr(b + 1);
    return p;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal with an optional sign and digits only; anything else, or out of range, is none.
template <class N>
std::optional<N> parse_number(std::optional<std::string_view> piece, bool allow_minus) {
    // A missing piece gives none here, so callers can pass optional pieces unchecked.
    if (!piece) return std::nullopt;
    std::string_view s = *piece;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // from_chars rejects a leading plus, so the text is rebuilt with only a minus kept: "+12" is
    // read as "12".
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    N value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Line sample_line(const Pieces& p) {
    auto busy = parse_number<std::int64_t>(p.second, true);
    // Without a readable busy figure the whole line is dropped, whereas unreadable memory below
    // only becomes 0.
    if (!busy) return IgnoredLine{};
    auto ded = parse_number<std::int64_t>(p.rest, true).value_or(0);
    GpuSample s;
    // Tenths become percent, held within 0 to 100: 437 gives 43.7, 1000 or more gives 100, and -5
    // gives 0.
    s.busy_percent = *busy < 1 ? 0.0f : std::min(static_cast<float>(*busy) / 10.0f, 100.0f);
    s.dedicated_bytes = ded < 1 ? 0 : static_cast<std::uint64_t>(ded);
    return s;
}

Line adapter_line(const Pieces& p) {
    AdapterLine a;
    // An unreadable size becomes 0 and the name is still kept.
    a.total_vram_bytes = parse_number<std::uint64_t>(p.second, false).value_or(0);
    a.name = p.rest ? common::trimmed(*p.rest) : std::string();
    if (a.name.empty()) a.name = "GPU";
    return a;
}

}  // namespace

std::string_view counter_script() { return SCRIPT; }

Line parse_line(std::string_view line) {
    // Two spaces in a row leave an empty second piece, so "S  437 0" is ignored.
    auto p = split3(common::trim(line));
    if (p.first == "S") return sample_line(p);
    if (p.first == "ADAPTER") return adapter_line(p);
    return IgnoredLine{};
}

void apply_line(GpuState& state, const Line& line) {
    // A variant holds one alternative, so at most one of these two tests succeeds.
    if (auto* s = std::get_if<GpuSample>(&line)) state.push_sample(*s);
    if (auto* a = std::get_if<AdapterLine>(&line)) state.set_adapter(a->name, a->total_vram_bytes);
}

}  // namespace host_gpu
