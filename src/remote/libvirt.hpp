// A libvirt connection to one host's daemon. Every call blocks on the network, so only the host's
// own threads make them, never the window's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace remote {

// libvirt's domain states, by their numbers in its API.
enum class DomainState { NoState = 0, Running = 1, Blocked = 2, Paused = 3, ShuttingDown = 4, ShutOff = 5,
                         Crashed = 6, Suspended = 7 };

struct DomainInfo {
    std::string name;
    DomainState state = DomainState::NoState;
    int reason = 0;
    std::uint64_t cpu_time_ns = 0;
    std::uint32_t vcpus = 0;
    std::uint64_t memory_kib = 0;  // what the guest has now (balloon), or its maximum
    std::uint64_t rss_kib = 0;     // what its QEMU holds on the host
    std::uint64_t disk_capacity = 0;
    std::uint64_t disk_allocation = 0;
    bool has_disk = false;
};

struct SnapshotInfo {
    std::string name;
    std::int64_t created = 0;  // seconds since 1970
    bool live = false;         // holds the guest's memory too
    bool current = false;
};

struct Graphics {
    std::string type;    // "spice" or "vnc"
    std::string listen;  // as the domain has it; empty when it listens nowhere in particular
    std::uint16_t port = 0;
    std::string element;  // the <graphics> element as the daemon describes it
};

// A stream to a host that went away must fail the call, not end the program: the calling thread
// stops taking the broken-pipe signal (POSIX), and its writes fail with EPIPE instead.
void keep_broken_pipes_from_ending_the_program();

// "running (booted)", "shut off (destroyed)", "crashed (panicked)".
std::string state_text(DomainState state, int reason);

class Libvirt {
public:
    virtual ~Libvirt() = default;
    // Opens the URI; fails with libvirt's own message (or where this build has no libvirt).
    static common::Result<std::unique_ptr<Libvirt>> open(const std::string& uri);

    // One call for every domain of the host: state, CPU, memory and disk.
    virtual common::Result<std::vector<DomainInfo>> all_stats() = 0;
    virtual common::Result<void> start(const std::string& name) = 0;
    virtual common::Result<void> shutdown(const std::string& name) = 0;
    virtual common::Result<void> destroy(const std::string& name) = 0;
    virtual common::Result<std::vector<SnapshotInfo>> snapshots(const std::string& name) = 0;
    // Running: a live checkpoint with the guest's memory; shut off: the disks only.
    virtual common::Result<void> take_snapshot(const std::string& name, const std::string& snapshot) = 0;
    virtual common::Result<void> revert_snapshot(const std::string& name, const std::string& snapshot) = 0;
    virtual common::Result<void> delete_snapshot(const std::string& name, const std::string& snapshot) = 0;
    virtual common::Result<Graphics> graphics(const std::string& name) = 0;
    // Sets a one-time password on the running domain's graphics (no other change).
    virtual common::Result<void> set_graphics_password(const std::string& name, const Graphics& g,
                                                       const std::string& password) = 0;
    // The pool new disks go to: "default" when the host has it running, else the first running one.
    virtual common::Result<std::string> default_pool() = 0;
    // The network new machines join: "default" when it runs; none (user networking) otherwise.
    virtual std::optional<std::string> default_network() = 0;
    virtual bool domain_exists(const std::string& name) = 0;
    // Sends a local file into a new volume of the pool, holes as holes. `progress` is told the bytes
    // covered so far and the total, and answers false to cancel. The volume's path on the host.
    virtual common::Result<std::string> upload_volume(const std::string& pool, const std::string& volume,
                                                      const std::filesystem::path& local,
                                                      const std::function<bool(std::uint64_t, std::uint64_t)>& progress) = 0;
    virtual common::Result<void> delete_volume(const std::string& pool, const std::string& volume) = 0;
    virtual common::Result<void> define(const std::string& xml) = 0;
    virtual bool alive() = 0;
};

}  // namespace remote
