// What the interface remembers for changing, cloning, deleting, importing and restoring machines:
// the open dialog and the answers it waits for. Part of VandryApp, owned by the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/file_chooser.hpp"
#include "common/result.hpp"
#include "machines/import_disk.hpp"
#include "machines/restore.hpp"
#include "tasks/oneshot.hpp"

namespace app {

enum class LifecycleDialog { None, Clone, Delete, Restore };

struct LifecycleState {
    // The dialog on show above the selected machine's page, and for which machine.
    LifecycleDialog dialog = LifecycleDialog::None;
    std::string machine;

    std::string clone_name;
    std::optional<tasks::Receiver<common::Result<std::string>>> clone_rx;

    bool delete_disk = false;
    // Delete and restore jobs on their way: once one ends, what the page holds of the machine
    // (selection, capacity, checkpoints) is let go.
    struct Watched {
        std::uint64_t id;
        std::string machine;
    };
    std::vector<Watched> watched;

    std::optional<tasks::Receiver<std::vector<machines::BackupEntry>>> backups_rx;
    std::optional<std::vector<machines::BackupEntry>> backups;
    std::optional<std::filesystem::path> restore_choice;
    // Opened by "Backups…" rather than by Restore: the same list, headed as what it was asked for.
    bool backups_listed = false;
    // The chosen backup waits for the user to confirm moving it to the trash; the job that moves
    // one, after which the list is read again.
    bool trash_asked = false;
    std::optional<std::uint64_t> trash_job;

    // The Hardware card: the ISO chooser (for which machine) and the port field.
    std::optional<std::string> iso_for;
    std::optional<tasks::Receiver<FileAnswer>> iso_rx;
    std::optional<std::string> iso_error;
    std::string port_text;
    std::optional<std::string> port_error;

    // The create form's existing disk: the chosen file and what qemu-img said of it.
    std::optional<std::filesystem::path> import_source;
    std::optional<tasks::Receiver<FileAnswer>> import_dialog_rx;
    std::optional<tasks::Receiver<common::Result<machines::ImageReport>>> import_probe_rx;
    std::optional<common::Result<machines::ImageReport>> import_probe;
    bool import_flatten = false;  // an overlay is taken as a standalone copy of its whole chain
    std::optional<std::string> import_dialog_error;
    std::optional<std::string> importing;  // the name of the machine an import job is making
};

}  // namespace app
