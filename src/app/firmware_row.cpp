/*
 * Draws the firmware line of a machine and turns a click into a job. On each draw the row asks for
 * the machine's status and scans the job list; if either shows it busy, it prints the firmware as
 * plain text and stops there. Otherwise the choices are drawn, and a pick that differs from the
 * profile goes straight to the job starter.
 */
#include "app/firmware_row.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/firmware.hpp"
#include "machines/registry.hpp"

namespace app {
namespace {

// Compared with job descriptions below, so it has to equal the text the firmware job is listed
// under; otherwise a running change would go unnoticed.
constexpr const char* CHANGE_JOB = "Change firmware";

bool change_running(const std::string& name) {
    auto all = jobs::snapshot();
    return std::any_of(all.begin(), all.end(), [&](const jobs::Job& j) {
        return j.target == name && j.description == CHANGE_JOB && j.state == jobs::JobState::Running;
    });
}

}  // namespace

std::optional<vm_profile::Firmware> firmware_choices(Ui& ui, vm_profile::Firmware current, std::string_view id) {
    using vm_profile::Firmware;
    std::optional<Firmware> picked;
    bool first = true;
    for (auto f : {Firmware::Bios, Firmware::Uefi, Firmware::UefiSecure}) {
        if (!first) ui.same_line(14);
        first = false;
        std::string label = common::fill("{}##{}_{}", vm_profile::firmware_label(f), id, vm_profile::firmware_key(f));
        // A click on the current firmware returns nothing, so it cannot start a job that changes
        // nothing.
        if (ui.selectable(label, f == current) && f != current) picked = f;
    }
    return picked;
}

void ui_firmware_row(Ui& ui, const vm_profile::VmProfile& p) {
    ui.align_text_to_frame();
    ui.text("Firmware:");
    ui.same_line();
    if (machines::current_status(p.name).is_active() || change_running(p.name)) {
        ui.text(common::fill("{} — stop the VM to change it", vm_profile::firmware_label(p.firmware)),
                {.color = theme::MUTED});
        return;
    }
    if (auto to = firmware_choices(ui, p.firmware, "firmware")) machines::start_firmware_job(p, *to);
    ui.text(FIRMWARE_WARNING, {.color = theme::AMBER, .wrap = true});
}

}  // namespace app
