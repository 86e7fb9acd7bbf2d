/*
 * Copies a local virtual machine to a libvirt host: its disk, its UEFI variable store if it has
 * one, and a new domain definition that uses them. copy_request reduces a profile to the few
 * values needed, copy_to_host uploads the files to the host's default pool, and domain_xml then
 * describes the machine from the request and from a plan holding what the host answered. The
 * domain is defined last, because its XML needs the paths the uploads return. A later step that
 * fails deletes the volumes uploaded before it.
 */
#include "remote/copy_to_host.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"
#include "vm_profile/machine_files.hpp"

namespace remote {
namespace {

// Both kinds of quote are replaced because the result goes into single-quoted attributes as well
// as element text. Each input character is looked at once, so the ampersands added here are not
// escaped again: a&b's becomes a&amp;b&apos;s.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string password() {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // The bound is 26 + 26 + 10 = 62 characters, which leaves out the array's terminating null.
    // Change it together with the alphabet.
    for (int i = 0; i < 24; ++i) s += ALPHABET[platform::random_below(62)];
    return s;
}

}  // namespace

CopyRequest copy_request(const vm_profile::VmProfile& p) {
    CopyRequest s;
    s.name = p.name;
    s.ram_mb = p.ram_mb;
    // A profile with 0 CPUs is sent as 1.
    s.cpus = std::max<std::uint32_t>(1, p.cpus);
    s.cpu_model = p.cpu_model;
    s.firmware = p.firmware;
    s.disk = p.qcow2_path;
    // `vars` stays empty for BIOS, and copy_to_host then skips the conversion, the second upload
    // and the nvram element.
    if (p.firmware != vm_profile::Firmware::Bios) s.vars = vm_profile::firmware_vars_path(p);
    return s;
}

std::string domain_xml(const CopyRequest& request, const DomainPlan& plan) {
    const bool uefi = request.firmware != vm_profile::Firmware::Bios;
    // Secure boot shows up twice in the XML, in the loader and as the SMM feature its firmware
    // depends on; the two must stay in step.
    const bool secure = request.firmware == vm_profile::Firmware::UefiSecure;
    std::string cpu;
    // "host" passes the host's own CPU through, another name asks for that model with fallback
    // allowed, and an empty one writes no cpu element, leaving the choice to libvirt.
    if (request.cpu_model == "host") cpu = "<cpu mode='host-passthrough'/>";
    else if (!request.cpu_model.empty())
        cpu = "<cpu mode='custom' match='exact'><model fallback='allow'>" + escape(request.cpu_model) + "</model></cpu>";
    std::string os = uefi ? "<os firmware='efi'>" : "<os>";
    os += "<type arch='x86_64' machine='q35'>hvm</type>";
    if (uefi) {
        os += secure ? "<loader secure='yes'/>" : "<loader secure='no'/>";
        if (plan.nvram_path) os += "<nvram>" + escape(*plan.nvram_path) + "</nvram>";
    }
    os += "<boot dev='hd'/></os>";
    // Without a libvirt network the machine gets user-mode networking, which needs none to be set
    // up on the host.
    const std::string net = plan.network ? "<interface type='network'><source network='" + escape(*plan.network) +
                                               "'/><model type='virtio'/></interface>"
                                         : "<interface type='user'><model type='virtio'/></interface>";
    // Text from the request or the host goes through escape(); the numbers need none. The display
    // listens on the host's loopback address only, so a viewer elsewhere needs a tunnel to it.
    return "<domain type='" + std::string("qemu") + "'><name>" + escape(request.name) + "</name><memory unit='MiB'>" +
           std::to_string(request.ram_mb) + "</memory><vcpu>" + std::to_string(request.cpus) + "</vcpu>" + os +
           "<features><acpi/><apic/>" + (secure ? "<smm state='on'/>" : "") + "</features>" + cpu +
           "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
           escape(plan.disk_path) + "'/><target dev='vda' bus='virtio'/></disk>" + net +
           "<graphics type='spice' autoport='yes' listen='127.0.0.1' passwd='" + escape(plan.spice_password) +
           "'><listen type='address' address='127.0.0.1'/></graphics>"
           "<channel type='spicevmc'><target type='virtio' name='com.redhat.spice.0'/></channel>"
           "<video><model type='qxl'/></video><input type='tablet' bus='virtio'/></devices></domain>";
}

common::Outcome copy_to_host(Libvirt& lv, const CopyRequest& request, jobs::Control& control,
                             const std::filesystem::path& qemu_img, const std::filesystem::path& scratch_dir) {
    // Checked before anything is converted or uploaded, so a name clash costs no transfer.
    if (lv.domain_exists(request.name))
        return common::err(common::fill("The host already has a machine named {}", request.name));
    auto pool = lv.default_pool();
    if (!pool) return common::err(pool.error());
    std::error_code ec;
    const auto disk_size = std::filesystem::file_size(request.disk, ec);
    if (ec) return common::err(common::fill("Could not read {}: {}", common::path_text(request.disk), ec.message()));
    std::uint64_t vars_size = 0;
    std::optional<std::filesystem::path> vars_raw;
    // The variable store travels raw: every libvirt reads that, whatever its version.
    if (request.vars) {
        vars_raw = scratch_dir / common::path_from_utf8(request.name + ".vars.fd");
        // Clears a copy left under the same name by an earlier run.
        platform::remove_file_quietly(*vars_raw);
        platform::Command c;
        c.program = qemu_img;
        // -U lets qemu-img open the store even while a running machine holds its lock.
        c.args = {"convert", "-U", "-O", "raw", common::path_text(*request.vars), common::path_text(*vars_raw)};
        c.err = platform::Stdio::pipe();
        auto r = platform::run_capture(c);
        // An empty `r` means the run itself failed and carries its own error; otherwise the tool's
        // stderr explains the failure.
        if (!r || !r->status.success())
            return common::err(common::fill("Could not read the machine's UEFI variable store: {}",
                                            r ? common::trimmed(r->err) : r.error()));
        vars_size = std::filesystem::file_size(*vars_raw, ec);
    }
    // One progress scale spans both uploads. With a disk of 1000 and a store of 50 the total is
    // 1050, and the store's callback starts at 1000, so the bar never jumps back.
    const std::uint64_t total = disk_size + vars_size;
    const auto disk_volume = request.name + ".qcow2";
    const auto vars_volume = request.name + ".vars.fd";
    auto cancelled = [&] { return control.cancel_requested(); };
    auto disk_path = lv.upload_volume(*pool, disk_volume, request.disk, [&](std::uint64_t done, std::uint64_t) {
        control.report(done, total);
        // Cancelling works through this result: false tells the upload not to go on.
        return !cancelled();
    });
    if (!disk_path) {
        if (vars_raw) platform::remove_file_quietly(*vars_raw);
        return common::err(disk_path.error());
    }
    DomainPlan plan;
    plan.disk_path = *disk_path;
    if (vars_raw) {
        auto nv = lv.upload_volume(*pool, vars_volume, *vars_raw, [&](std::uint64_t done, std::uint64_t) {
            control.report(disk_size + done, total);
            return !cancelled();
        });
        // Removed before the result is looked at, so the scratch copy goes whether the upload
        // worked or not.
        platform::remove_file_quietly(*vars_raw);
        if (!nv) {
            (void)lv.delete_volume(*pool, disk_volume);
            return common::err(nv.error());
        }
        plan.nvram_path = *nv;
    }
    plan.network = lv.default_network();
    plan.spice_password = password();
    auto xml = domain_xml(request, plan);
    // The password is in the plan and in the XML, and each is overwritten once it has been used:
    // the plan after domain_xml has read it, the XML after define has sent it, failed or not.
    std::fill(plan.spice_password.begin(), plan.spice_password.end(), '\0');
    auto defined = lv.define(xml);
    std::fill(xml.begin(), xml.end(), '\0');
    if (!defined) {
        (void)lv.delete_volume(*pool, disk_volume);
        // nvram_path is set only after the store was uploaded, so it tells whether there is a
        // second volume to delete.
        if (plan.nvram_path) (void)lv.delete_volume(*pool, vars_volume);
        return common::err(defined.error());
    }
    control.report(total, total);
    return common::fill("Copied to the host's pool {} as {}", *pool, request.name);
}

}  // namespace remote
