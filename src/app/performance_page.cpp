// The Performance tab: the machine's CPU and memory, and the host's memory and GPU.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "host_gpu/host_gpu.hpp"
#include "machines/disk_tool.hpp"
#include "machines/stats.hpp"

namespace app {
namespace {

// CARD frames each of the four cards and INSET the plot inside it, so a change here restyles the
// whole page at once.
constexpr FrameStyle CARD{theme::BG_CARD, theme::BG_RAISED, 10, 12, 12, true};
constexpr FrameStyle INSET{theme::BG_DEEP, theme::BORDER, 8, 8, 8, true};

// The title and what it measures on the left, the figure on the right; in a window too narrow for
// all three on one line the figure goes under them rather than over the words.
void header(Ui& ui, std::string_view title, std::string_view subtitle, std::string_view right, Color right_colour) {
    constexpr float GAPS = 24;
    // Measured before anything is drawn, while the whole width is still free. Widths of 100, 200
    // and 60 need 384 with the gap, so a 380-wide card puts the figure on a second line.
    const bool one_line =
        ui.text_width(title) + ui.text_width(subtitle) + ui.text_width(right) + GAPS <= ui.available_width();
    ui.text(title, {.color = theme::TEXT});
    ui.same_line();
    ui.text(subtitle, {.color = theme::MUTED});
    // align_right also keeps the figure on the current line; skipping it is what lets the figure
    // drop below.
    if (one_line) ui.align_right(ui.text_width(right));
    ui.text(right, {.color = right_colour});
}

// The frame's id has to differ from the ids of the page's other charts. `top` is the value at the
// upper edge, so callers pass the same scale they print in their header.
void inset_chart(Ui& ui, std::string_view id, const std::vector<float>& v, float top, Color c, float height) {
    ui.begin_frame(id, INSET);
    ui.chart(v, top, c, height);
    ui.end_frame();
}

void cpu_card(Ui& ui, const std::vector<machines::StatSample>& h) {
    std::vector<float> v;
    for (const auto& s : h) v.push_back(s.cpu_percent);
    // Worked out once and used for both the header's words and the chart, so the printed scale is
    // the one drawn. A peak of 250% gives 300.
    const float top = cpu_scale_top(v);
    ui.begin_frame("cpu_card", CARD);
    header(ui, "CPU", "percent of one host core, summed across threads",
           common::fill("scale 0–{}%", common::fixed(top, 0)), theme::MUTED);
    ui.gap(6);
    inset_chart(ui, "cpu_chart", v, top, theme::ACCENT, 130);
    ui.end_frame();
}

void memory_card(Ui& ui, const vm_profile::VmProfile& p, const std::vector<machines::StatSample>& h) {
    std::vector<float> v;
    // A float holds 24 significant bits, so around 8 GiB the samples move in steps of 1 KiB, far
    // too fine to see in a chart.
    for (const auto& s : h) v.push_back(static_cast<float>(s.rss_bytes));
    // At least the configured RAM, or the highest sample where QEMU itself takes more than the
    // guest was given.
    const float top = memory_top(p.ram_mb, v);
    ui.begin_frame("memory_card", CARD);
    header(ui, "Memory", "QEMU resident set size on the host",
           common::fill("scale 0–{}", machines::format_bytes_short(static_cast<std::uint64_t>(top))), theme::MUTED);
    ui.gap(6);
    inset_chart(ui, "memory_chart", v, top, theme::BLUE, 130);
    ui.end_frame();
}

void host_ram_card(Ui& ui) {
    auto [used, total] = machines::host_ram();
    // A total of 0 means no sample has arrived yet; the test avoids dividing by it, and the same
    // test picks the waiting text below.
    const double f = total ? static_cast<double>(used) / static_cast<double>(total) : 0.0;
    // The header, the figure and the curve all take this one colour, so they turn amber at 75% and
    // red at 90% together.
    const Color load = load_colour(f);
    ui.begin_frame("host_ram_card", CARD);
    if (total) header(ui, "Host RAM", "physical memory on this machine — all of it, not just the VMs",
                      common::fill("{}% used", common::fixed(100.0 * f, 0)), load);
    else header(ui, "Host RAM", "physical memory on this machine — all of it, not just the VMs", "warming up…",
                theme::MUTED);
    if (total) {
        ui.gap(6);
        ui.text(common::fill("{} of {}", machines::format_bytes_short(used), machines::format_bytes_short(total)),
                {.color = load});
        // The subtraction is unsigned: if used ever exceeded total it would wrap to a huge figure,
        // so it shows 0 instead.
        std::string free = common::fill("{} free", machines::format_bytes_short(total > used ? total - used : 0));
        ui.align_right(ui.text_width(free));
        ui.text(free, {.color = theme::MUTED});
        ui.gap(6);
        std::vector<float> v;
        for (auto b : machines::host_ram_history()) v.push_back(static_cast<float>(b));
        // The whole memory is the upper edge, so the curve's height reads directly as the share in
        // use.
        inset_chart(ui, "host_ram_chart", v, static_cast<float>(total), load, 110);
    } else {
        ui.gap(4);
        ui.text("Waiting for the first sample — one arrives every second.", {.color = theme::MUTED});
    }
    ui.end_frame();
}

constexpr const char* GPU_NOTE =
    "Utilization is the busiest single GPU engine (3D, copy, video decode…), summed across every process on the "
    "host — the same figure Task Manager shows. It covers all GPU work on this machine, not just this VM's, and "
    "there is no per-guest breakdown to give: a virtio-gpu-gl guest's rendering is executed here, by the host "
    "driver, with no counters attributing it back to the VM.";

void host_gpu_card(Ui& ui) {
    using K = host_gpu::ReaderState::Kind;
    // The figures in words come from `g`, the curves from `hist`.
    const auto g = host_gpu::current();
    const auto hist = host_gpu::history();
    std::string subtitle = g.adapter_name.empty()
                               ? "this machine's real GPU — not the guest's"
                               : common::fill("{} — this machine's real GPU, not the guest's", g.adapter_name);
    ui.begin_frame("host_gpu_card", CARD);
    // This picks only the header. Warming goes on to the charts below with whatever history there
    // is, while Unavailable leaves early after its reason.
    switch (g.reader_state.kind) {
        case K::Warming: header(ui, "Host GPU", subtitle, "warming up…", theme::MUTED); break;
        case K::Live:
            header(ui, "Host GPU", subtitle, common::fill("{}% busy", common::fixed(g.busy_percent, 0)),
                   busy_colour(g.busy_percent));
            break;
        case K::Unavailable: header(ui, "Host GPU", subtitle, "unavailable", theme::RED); break;
    }
    if (g.reader_state.kind == K::Unavailable) {
        ui.gap(4);
        ui.text(common::fill("{} could not be read: {}", host_gpu::system_counters_name(), g.reader_state.message),
                {.color = theme::RED, .wrap = true});
        // Each begin_frame needs its end_frame, so the early way out closes the card itself.
        ui.end_frame();
        return;
    }
    std::vector<float> busy, vram;
    for (const auto& s : hist) {
        busy.push_back(s.busy_percent);
        vram.push_back(static_cast<float>(s.dedicated_bytes));
    }
    ui.gap(6);
    // The scale is fixed at 100, unlike the CPU card's, because the figure is the load of a single
    // engine and not a sum over several.
    inset_chart(ui, "gpu_busy_chart", busy, 100, theme::ACCENT, 110);
    ui.gap(8);
    ui.text("Dedicated VRAM", {.color = theme::MUTED});
    // The total can be 0 when it is not known; then only the used amount is shown, and the scale
    // below comes from the samples.
    std::string used = g.total_vram_bytes ? common::fill("{} of {}", machines::format_bytes_short(g.dedicated_bytes),
                                                         machines::format_bytes_short(g.total_vram_bytes))
                                          : machines::format_bytes_short(g.dedicated_bytes);
    ui.align_right(ui.text_width(used));
    ui.text(used, {.color = theme::MUTED});
    ui.gap(4);
    // Starting at 1 keeps the scale above zero when the history is empty or all zeros. Without a
    // known total, samples of 2 and 3 GiB give a scale of 3 GiB.
    float top = 1;
    if (g.total_vram_bytes) top = static_cast<float>(g.total_vram_bytes);
    else
        for (float b : vram) top = std::max(top, b);
    inset_chart(ui, "gpu_vram_chart", vram, top, theme::BLUE, 90);
    ui.gap(6);
    ui.text(GPU_NOTE, {.color = theme::MUTED, .wrap = true});
    ui.end_frame();
}

}  // namespace

// The machine's history is fetched once and handed to both of its cards, so the CPU and memory
// curves cover the same samples. The host cards fetch their own readings and do not depend on the
// profile.
void VandryApp::ui_tab_performance(Ui& ui, const vm_profile::VmProfile& p) {
    const auto h = machines::history(p.name);
    cpu_card(ui, h);
    ui.gap(10);
    memory_card(ui, p, h);
    ui.gap(10);
    host_ram_card(ui);
    ui.gap(10);
    host_gpu_card(ui);
    ui.gap(8);
    // The number of samples kept doubles as a number of seconds, which holds only while sampling
    // runs once a second.
    ui.text(common::fill("Rolling {}-second window, sampled once per second.", machines::HISTORY_LEN),
            {.color = theme::MUTED});
}

}  // namespace app
