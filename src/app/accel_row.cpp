/*
 * Draws the row where a machine's acceleration is chosen and words what each choice comes to on
 * this host. The row saves nothing: it returns the choice clicked in this frame and leaves
 * applying it to the caller. For an active machine it draws text alone and returns no choice.
 */
#include "app/accel_row.hpp"

#include "common/text.hpp"
#include "machines/acceleration.hpp"
#include "machines/registry.hpp"

namespace app {

using vm_profile::Acceleration;

std::string acceleration_outcome(Acceleration a, const platform::Hypervisor& h) {
    switch (a) {
        case Acceleration::Automatic:
            if (h.usable) return common::fill("{} on this host", h.label);
            return common::fill("software emulation on this host: {}", h.why_not);
        case Acceleration::Hardware:
            if (h.usable) return common::fill("the hypervisor ({}); a guest it cannot run stops", h.label);
            return common::fill("will not start here: {}", h.why_not);
        case Acceleration::Software:
            return "QEMU emulates the processors: slower, but runs anywhere; the CPU model \"host\" is not offered";
    }
    // Reached only by a value outside the enum, which gets an empty text.
    return {};
}

std::optional<Acceleration> ui_acceleration_row(Ui& ui, const vm_profile::VmProfile& p, const platform::Hypervisor& h) {
    ui.align_text_to_frame();
    ui.text("Acceleration:");
    ui.same_line();
    if (machines::current_status(p.name).is_active()) {
        ui.text(common::fill("{} — stop the VM to change it", machines::acceleration_label(p.acceleration, h)),
                {.color = theme::MUTED});
        return std::nullopt;
    }
    std::optional<Acceleration> picked;
    bool first = true;
    for (auto a : {Acceleration::Automatic, Acceleration::Hardware, Acceleration::Software}) {
        if (!first) ui.same_line(14);
        first = false;
        // ImGui shows only what stands before "##"; the number after it helps keep the three
        // entries' ids apart.
        auto label = common::fill("{}##accel_{}", machines::acceleration_label(a, h), static_cast<int>(a));
        // A click on the current choice returns nothing, so the caller hears of real changes only.
        if (ui.selectable(label, a == p.acceleration) && a != p.acceleration) picked = a;
    }
    // In the frame of a click the words already describe the new choice, though p still holds the
    // old one.
    ui.text(acceleration_outcome(picked.value_or(p.acceleration), h),
            {.color = p.acceleration == Acceleration::Hardware && !h.usable ? theme::RED : theme::MUTED, .wrap = true});
    return picked;
}

}  // namespace app
