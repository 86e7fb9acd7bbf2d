// The Checkpoints tab: take a checkpoint, and revert to or delete a listed one.
#include <algorithm>

#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/checkpoints.hpp"

namespace app {
namespace {

constexpr FrameStyle CARD{theme::BG_CARD, theme::BG_RAISED, 10, 12, 12, true};
constexpr std::size_t CHECKPOINT_ROW_CHARS = 28;

std::uint64_t start_checkpoint_job(std::string target, std::string description, tasks::Task<common::Outcome> body) {
    return jobs::run(jobs::JobKind::Checkpoint, std::move(target), std::move(description), std::move(body));
}

}  // namespace

void VandryApp::ui_tab_snapshots(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status) {
    // While the machine starts or shuts down, its monitor is not there to take a live checkpoint
    // and its disk is not free for a stopped one: nothing is offered until it settles.
    const bool settling = status.kind == machines::VmStatus::Kind::Starting ||
                          status.kind == machines::VmStatus::Kind::ShuttingDown;
    const bool running = status.is_active();
    const bool busy = any_running(jobs::snapshot(), jobs::JobKind::Checkpoint) || settling;

    // Take card.
    ui.begin_frame("take_card", CARD);
    ui.section_header("Take a checkpoint");
    // A take that failed gives its name back to an empty field, so the user can mend it.
    if (checkpoint_taking) {
        auto all = jobs::snapshot();
        auto job = std::find_if(all.begin(), all.end(), [&](const jobs::Job& j) { return j.id == checkpoint_taking->first; });
        if (job == all.end() || job->state != jobs::JobState::Running) {
            if (job != all.end() && job->state == jobs::JobState::Failed && new_checkpoint_name.empty())
                new_checkpoint_name = checkpoint_taking->second;
            checkpoint_taking.reset();
        }
    }
    ui.text_input("checkpoint_name", new_checkpoint_name, "checkpoint name", 220);
    // Enter in the name field is the button's click, when the button could be clicked.
    const bool entered = ui.last_item_editing() && ui.key_pressed(Key::Enter);
    const std::string name = common::trimmed(new_checkpoint_name);
    // savevm would replace a checkpoint of that name: said before the click, not after it.
    const bool duplicate = std::any_of(snapshots.begin(), snapshots.end(),
                                       [&](const machines::Snapshot& s) { return s.name == name; }) &&
                           snapshots_for == p.name;
    ui.same_line();
    const bool can_take = take_enabled(name, busy, running, include_ram_ack) && !duplicate;
    bool take = ui.button(take_label(running && !settling), {.enabled = can_take}) || (can_take && entered);
    // The reasons go on a line of their own, wrapped, so the narrow page never cuts them off.
    if (name_too_long(name))
        ui.text(common::fill("too long — {} characters at most", machines::MAX_CHECKPOINT_NAME),
                {.color = theme::RED, .wrap = true});
    if (name_hint_shown(name))
        ui.text("letters, numbers, - _ . only", {.color = theme::RED, .wrap = true});
    if (id_hint_shown(name))
        ui.text("digits alone could be taken for a checkpoint ID", {.color = theme::RED, .wrap = true});
    if (duplicate)
        ui.text(common::fill("A checkpoint named '{}' is already on this disk — choose another name.", name),
                {.color = theme::RED, .wrap = true});
    if (settling) {
        ui.gap(6);
        ui.text(status.kind == machines::VmStatus::Kind::Starting
                    ? "◐  This VM is starting — checkpoints can be taken once it is running."
                    : "◐  This VM is shutting down — checkpoints can be taken again once it has stopped.",
                {.color = theme::AMBER, .wrap = true});
    } else if (running) {
        ui.gap(6);
        ui.begin_frame("live_warning", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        ui.text("⚠  This VM is running", {.color = theme::AMBER});
        ui.text("A live checkpoint saves the guest's RAM into the qcow2 file. If this guest uses LUKS full-disk "
                "encryption, that includes the unlocked master key — the checkpoint is no longer protected by that "
                "encryption. Shut the VM down first for a disk-only checkpoint.",
                {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        ui.checkbox("I understand — include guest RAM", include_ram_ack);
        ui.end_frame();
    } else {
        ui.text("VM is stopped — this takes a disk-only checkpoint (no guest RAM saved).",
                {.color = theme::MUTED, .wrap = true});
    }
    ui.end_frame();
    if (take) {
        checkpoint_taking.emplace(
            start_checkpoint_job(p.name, common::fill("Checkpoint '{}'", name), machines::snapshot_create(p, name)),
            name);
        new_checkpoint_name.clear();
        include_ram_ack = false;
    }

    ui.gap(10);
    // List card.
    ui.begin_frame("list_card", CARD);
    ui.section_header("Checkpoints on this disk");
    ui.align_right(ui.button_width("⟳", true));
    if (ui.button("⟳##snapshots", {.small = true})) snapshots_for.reset();
    ui.tooltip("Refresh");
    if (snapshots_error) ui.text(*snapshots_error, {.color = theme::RED, .wrap = true});
    else if (snapshots.empty()) ui.text("No checkpoints on this disk yet.", {.color = theme::MUTED});
    if (ui.begin_table("checkpoints", 3, 14, 6, true)) {
        for (const char* h : {"NAME", "CREATED", "CONTENTS"}) {
            ui.next_cell();
            ui.text(h, {.color = theme::MUTED});
        }
        // Rows go by the entry's ID: two entries may share a name.
        for (const auto& s : snapshots) {
            const std::string key = checkpoint_key(s);
            ui.next_cell();
            // A long name is cut short in its row, so CREATED and CONTENTS stay on screen.
            const auto shown = shortened(s.name, CHECKPOINT_ROW_CHARS);
            if (ui.button(shown + "##checkpoint" + key, {.selected = selected_checkpoint == key})) selected_checkpoint = key;
            if (shown != s.name) ui.tooltip(s.name);
            ui.next_cell();
            ui.text(s.created, {.color = theme::MUTED});
            ui.next_cell();
            if (s.vm_state_size > 0) {
                ui.text(common::fill("disk + {} RAM", machines::format_bytes_short(s.vm_state_size)), {.color = theme::AMBER});
                ui.tooltip("Contains saved guest memory");
            } else {
                ui.text("disk only", {.color = theme::MUTED});
            }
        }
        ui.end_table();
    }
    ui.gap(8);
    auto chosen = std::find_if(snapshots.begin(), snapshots.end(),
                               [&](const machines::Snapshot& s) { return selected_checkpoint == checkpoint_key(s); });
    const bool can_act = chosen != snapshots.end() && !busy;
    // A running guest can only be put back into a state that includes its memory.
    const bool can_revert = can_act && (!running || chosen->vm_state_size > 0);
    // A revert throws away what was written since, a delete the checkpoint: both ask first.
    auto& asked = checkpoint_asked;
    if (asked && (asked->machine != p.name || !can_act || asked->key != checkpoint_key(*chosen) ||
                  (asked->revert && !can_revert)))
        asked.reset();
    if (ui.button("↩  Revert to Checkpoint", {.enabled = can_revert, .selected = asked && asked->revert}))
        asked = CheckpointQuestion{true, p.name, checkpoint_key(*chosen)};
    ui.same_line();
    if (ui.button("🗑  Delete", {.enabled = can_act, .selected = asked && !asked->revert}))
        asked = CheckpointQuestion{false, p.name, checkpoint_key(*chosen)};
    ui.text("Reverting discards everything written since the checkpoint. A running VM can only revert to a "
            "checkpoint that includes guest RAM.",
            {.color = theme::MUTED, .wrap = true});
    bool revert = false, remove = false;
    if (asked) {
        ui.gap(6);
        ui.begin_frame("checkpoint_confirm", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        const auto lines = checkpoint_question(p.name, *chosen, asked->revert, running);
        for (std::size_t i = 0; i < lines.size(); ++i)
            ui.text(i == 0 ? "⚠  " + lines[i] : lines[i], {.color = i == 0 ? theme::AMBER : theme::TEXT, .wrap = true});
        ui.gap(4);
        if (ui.button(asked->revert ? "↩  Revert##confirm" : "🗑  Delete Checkpoint##confirm")) {
            (asked->revert ? revert : remove) = true;
            asked.reset();
        }
        ui.same_line();
        if (ui.button("Cancel##checkpoint_confirm")) asked.reset();
        ui.end_frame();
    }
    ui.end_frame();
    if (revert) start_checkpoint_job(p.name, common::fill("Revert to '{}'", chosen->name), machines::snapshot_revert(p, *chosen));
    if (remove) start_checkpoint_job(p.name, common::fill("Delete '{}'", chosen->name), machines::snapshot_delete(p, *chosen));
}

}  // namespace app
