#include "machines/qemu_args.hpp"

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "vm_profile/locations.hpp"

namespace machines {

std::string qemu_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out.push_back(c);
        // The path "/vm/a,b.qcow2" goes out as "/vm/a,,b.qcow2"; with a lone comma the value would
        // end at "/vm/a" and "b.qcow2" would be read as a separate option.
        if (c == ',') out.push_back(',');
    }
    return out;
}

std::string netdev_arg(const vm_profile::VmProfile& p) {
    std::string out = common::fill("user,id=net0,hostfwd=tcp:127.0.0.1:{}-:22", p.ssh_host_port);
    // The empty host address makes these two kinds of forward listen on all host interfaces, while
    // local_tcp_hostfwds are bound to 127.0.0.1. Port 8080 gives ",hostfwd=udp::8080-:8080", the
    // same number on host and guest.
    for (auto port : p.extra_udp_hostfwds) out += common::fill(",hostfwd=udp::{}-:{}", port, port);
    for (auto port : p.extra_tcp_hostfwds) out += common::fill(",hostfwd=tcp::{}-:{}", port, port);
    for (auto port : p.local_tcp_hostfwds) out += common::fill(",hostfwd=tcp:127.0.0.1:{}-:{}", port, port);
    return out;
}

std::vector<std::string> qemu_args(const vm_profile::VmProfile& p, std::string_view accelerator,
                                   const QemuLaunchFiles& files) {
    const bool secure = p.firmware == vm_profile::Firmware::UefiSecure;
    std::vector<std::string> a = {
        // Secure Boot firmware keeps its variables safe from the guest OS in system management mode.
        "-machine", secure ? "q35,smm=on" : "q35", "-accel", std::string(accelerator), "-cpu", p.cpu_model,
        "-m", std::to_string(p.ram_mb), "-smp", std::to_string(p.cpus), "-nodefaults", "-device",
        p.gpu_accel ? "virtio-vga-gl,max_outputs=1"
                    : "qxl-vga,max_outputs=1,vgamem_mb=16,ram_size_mb=64,vram_size_mb=32",
        "-drive", common::fill("file={},if=virtio,format=qcow2", qemu_escape(common::path_text(p.qcow2_path))),
    };
    // An install ISO is taken as the raw bytes it is: left to guess, QEMU would follow a file that
    // only calls itself an ISO into whatever backing or data file its header names.
    if (p.iso_path)
        a.insert(a.end(), {"-drive", "if=ide,media=cdrom,format=raw,readonly=on,file=" +
                                         qemu_escape(common::path_text(*p.iso_path))});
    // After the disk: savevm puts the machine's memory into the first image that takes snapshots,
    // and that must be the disk, whose checkpoint list tells live checkpoints from disk-only ones.
    if (files.firmware) {
        a.insert(a.end(), {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" +
                                         qemu_escape(common::path_text(files.firmware->code)),
                           "-drive", "if=pflash,format=qcow2,unit=1,file=" + qemu_escape(common::path_text(files.firmware->vars))});
        if (secure) a.insert(a.end(), {"-global", "driver=cfi.pflash01,property=secure,value=on"});
    }
    if (files.tpm)
        a.insert(a.end(), {"-chardev", "socket,id=chrtpm,path=" + qemu_escape(common::path_text(*files.tpm)), "-tpmdev",
                           "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"});
    a.insert(a.end(), {
        "-netdev", netdev_arg(p),
        "-device", "virtio-net-pci,netdev=net0",
        "-device", "virtio-tablet-pci",
        "-device", "virtio-serial-pci",
        "-chardev", "spicevmc,id=vdagent,name=vdagent",
        "-device", "virtserialport,chardev=vdagent,name=com.redhat.spice.0",
        "-object", "secret,id=spicepw,file=" + qemu_escape(common::path_text(files.secret)),
        "-spice", common::fill("port={},addr=localhost,password-secret=spicepw", p.spice_port),
        "-display", p.gpu_accel ? "egl-headless" : "none",
        "-qmp", common::fill("unix:{},server=on,wait=off", qemu_escape(common::path_text(files.socket))),
        "-name", qemu_escape(p.name),
    });
    return a;
}

std::optional<std::string> unsafe_name_reason(const std::string& name) {
    bool separator = name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
    // The two dots are looked for anywhere in the name, so "a..b" is refused as well.
    if (separator || name.find("..") != std::string::npos)
        return common::fill(
            "the machine name \"{}\" contains a path separator or \"..\" -- refusing to start it, because its socket, "
            "log and password files would land outside {}",
            name, common::path_text(vm_profile::qmp_runtime_dir()));
    return std::nullopt;
}

std::optional<std::filesystem::path> angle_runtime_dir() {
    auto exe = platform::self_exe_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "runtime" / "angle";
}

std::string angle_path_value(const std::filesystem::path& dir) {
    auto old = platform::env_unicode("PATH");
    // An empty PATH is treated like a missing one: a separator with nothing after it would leave
    // an empty entry, which POSIX systems read as the current directory.
    if (old && !old->empty()) return common::path_text(dir) + platform::PATH_LIST_SEPARATOR + *old;
    return common::path_text(dir);
}

}  // namespace machines
