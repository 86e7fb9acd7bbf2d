/*
 * Carries out the Libvirt interface with libvirt's C API, one Connection object around one open
 * connection. Libvirt::open prepares the library, connects and hands the connection to the object,
 * whose destructor closes it. Work on a named domain, pool or volume begins with a lookup for that
 * call, so no such handle is kept between calls. Statistics and descriptions are copied into plain
 * structs before libvirt's memory is freed, and failures come back as values with libvirt's
 * message. Sending a disk is the long path: libvirt pulls data and holes from the local file
 * through callbacks that share one small struct.
 */
#include "remote/libvirt.hpp"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <mutex>

#include "common/text.hpp"

namespace remote {
namespace {

// The first word of a cancelled job's outcome, as the jobs pane reads it.
const char* jobs_cancelled_text() { return "Cancelled: the partial copy on the host was removed"; }

// libvirt prints every error on standard error unless told otherwise; ours are shown as values.
void quiet(void*, virErrorPtr) {}

// Threads of several hosts may open connections at the same moment, so the setup runs exactly
// once, and the silent handler is in place before the first connection.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        virInitialize();
        virSetErrorFunc(nullptr, quiet);
    });
}

// libvirt keeps the latest error per thread, so this reads the calling thread's own failure and
// not that of another host's thread.
common::Error last_error(const std::string& what) {
    const char* m = virGetLastErrorMessage();
    return common::err(common::fill("{}: {}", what, m ? m : "libvirt gave no reason"));
}

// Frees the domain on every way out of a method and accepts a lookup that found nothing. It is
// made in place as a local; a copy would free the same domain twice.
struct DomainHandle {
    virDomainPtr d = nullptr;
    ~DomainHandle() {
        if (d) virDomainFree(d);
    }
};

// Declared after the domain's handle where both are used, so the snapshot is released before its
// domain.
struct SnapshotHandle {
    virDomainSnapshotPtr s = nullptr;
    ~SnapshotHandle() {
        if (s) virDomainSnapshotFree(s);
    }
};

// The XML attribute's value within one element's text; no entity other than &apos; and &quot; is
// expected from the daemon in these.
std::optional<std::string> attribute(const std::string& element, const std::string& name) {
    // Both quote styles are valid XML. The first match in the text counts, and the opening tag's
    // attributes come before those of child elements.
    for (char quote : {'\'', '"'}) {
        // The leading space keeps a longer name from matching: for port, the text type='spice'
        // autoport='yes' port='5900' gives 5900, not yes.
        auto key = " " + name + "=" + quote;
        auto at = element.find(key);
        if (at == std::string::npos) continue;
        at += key.size();
        auto end = element.find(quote, at);
        if (end == std::string::npos) return std::nullopt;
        return element.substr(at, end - at);
    }
    return std::nullopt;
}

// The first <graphics …> element, whole (self-closing or with children).
std::optional<std::string> graphics_element(const std::string& xml) {
    auto at = xml.find("<graphics ");
    if (at == std::string::npos) return std::nullopt;
    auto open_end = xml.find('>', at);
    if (open_end == std::string::npos) return std::nullopt;
    // A slash right before the bracket means the element has no children and ends here.
    if (xml[open_end - 1] == '/') return xml.substr(at, open_end + 1 - at);
    auto close = xml.find("</graphics>", open_end);
    if (close == std::string::npos) return std::nullopt;
    // 11 is the length of the closing tag, which belongs to the returned text.
    return xml.substr(at, close + 11 - at);
}

// Takes ownership of the connection it is given. The pointer must not be null: open() tests it
// first, and the methods here do not test it again.
class Connection final : public Libvirt {
public:
    explicit Connection(virConnectPtr c) : c_(c) {}
    ~Connection() override { virConnectClose(c_); }

    // One request brings a record per domain, each a list of named, typed values. A value the host
    // leaves out keeps the default from DomainInfo, such as 0 for the resident memory.
    common::Result<std::vector<DomainInfo>> all_stats() override {
        virDomainStatsRecordPtr* records = nullptr;
        const unsigned groups = VIR_DOMAIN_STATS_STATE | VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_BALLOON |
                                VIR_DOMAIN_STATS_VCPU | VIR_DOMAIN_STATS_BLOCK;
        // With no filter flags the answer covers inactive domains as well as running ones.
        int n = virConnectGetAllDomainStats(c_, groups, &records, 0);
        if (n < 0) return last_error("Could not read the host's statistics");
        std::vector<DomainInfo> out;
        out.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            DomainInfo d;
            d.name = virDomainGetName(records[i]->dom);
            struct Block {
                std::string path;
                std::uint64_t capacity = 0, allocation = 0;
            };
            std::vector<Block> blocks;
            for (int k = 0; k < records[i]->nparams; ++k) {
                const auto& p = records[i]->params[k];
                const std::string_view f = p.field;
                // The value's type tag says which union member is set, so each integer type is
                // read through its own member. Other types count as 0.
                auto u64 = [&]() -> std::uint64_t {
                    switch (p.type) {
                        case VIR_TYPED_PARAM_INT: return static_cast<std::uint64_t>(p.value.i);
                        case VIR_TYPED_PARAM_UINT: return p.value.ui;
                        case VIR_TYPED_PARAM_LLONG: return static_cast<std::uint64_t>(p.value.l);
                        case VIR_TYPED_PARAM_ULLONG: return p.value.ul;
                        default: return 0;
                    }
                };
                // For memory the current size wins in either order of arrival: the maximum is
                // taken only while memory_kib is 0, and a current value that comes later
                // overwrites it.
                if (f == "state.state") d.state = static_cast<DomainState>(u64());
                else if (f == "state.reason") d.reason = static_cast<int>(u64());
                else if (f == "cpu.time") d.cpu_time_ns = u64();
                else if (f == "vcpu.current") d.vcpus = static_cast<std::uint32_t>(u64());
                else if (f == "balloon.current") d.memory_kib = u64();
                else if (f == "balloon.maximum" && d.memory_kib == 0) d.memory_kib = u64();
                else if (f == "balloon.rss") d.rss_kib = u64();
                else if (f.starts_with("block.") && f != "block.count") {
                    // block.N.field: the disk is the first one that is not an ISO image.
                    auto rest = f.substr(6);
                    // For block.0.capacity the rest is 0.capacity, so the index is 0 and the field
                    // is capacity. block.count has no index and was kept out above.
                    auto dot = rest.find('.');
                    if (dot == std::string_view::npos) continue;
                    // A negative number turns into a huge unsigned index, which the limit on the
                    // next line skips too.
                    auto index = static_cast<std::size_t>(std::atoi(std::string(rest.substr(0, dot)).c_str()));
                    if (index >= 64) continue;  // a host may answer anything; no machine has that many disks
                    // The list grows to the index just read, so the values may come in any order
                    // and a gap leaves an empty entry.
                    if (blocks.size() <= index) blocks.resize(index + 1);
                    auto field = rest.substr(dot + 1);
                    if (field == "path" && p.type == VIR_TYPED_PARAM_STRING && p.value.s) blocks[index].path = p.value.s;
                    else if (field == "capacity") blocks[index].capacity = u64();
                    else if (field == "allocation") blocks[index].allocation = u64();
                }
            }
            for (const auto& b : blocks) {
                // An entry that got no path, such as a drive with nothing in it, does not count as
                // the disk either.
                if (b.path.empty() || b.path.ends_with(".iso")) continue;
                d.has_disk = true;
                d.disk_capacity = b.capacity;
                d.disk_allocation = b.allocation;
                break;
            }
            out.push_back(std::move(d));
        }
        // Frees the records together with their domain references; the names and numbers were
        // copied out before.
        virDomainStatsRecordListFree(records);
        return out;
    }

    common::Result<void> start(const std::string& name) override {
        return with_domain(name, "Could not start", [](virDomainPtr d) { return virDomainCreate(d); });
    }
    common::Result<void> shutdown(const std::string& name) override {
        // Presses the guest's virtual power button. Success means the request was delivered; the
        // guest decides whether and when it shuts down.
        return with_domain(name, "Could not ask the guest to shut down",
                           [](virDomainPtr d) { return virDomainShutdownFlags(d, VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN); });
    }
    common::Result<void> destroy(const std::string& name) override {
        // Stops the guest at once without asking it, like pulling the plug; a domain with a stored
        // definition stays defined.
        return with_domain(name, "Could not force off", [](virDomainPtr d) { return virDomainDestroy(d); });
    }

    common::Result<std::vector<SnapshotInfo>> snapshots(const std::string& name) override {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("No domain {}", name));
        virDomainSnapshotPtr* list = nullptr;
        int n = virDomainListAllSnapshots(h.d, &list, 0);
        if (n < 0) return last_error("Could not list the checkpoints");
        std::vector<SnapshotInfo> out;
        for (int i = 0; i < n; ++i) {
            SnapshotInfo s;
            s.name = virDomainSnapshotGetName(list[i]);
            // The call answers 1, 0 or -1 for an error, and an error counts as not current.
            s.current = virDomainSnapshotIsCurrent(list[i], 0) == 1;
            if (char* xml = virDomainSnapshotGetXMLDesc(list[i], 0)) {
                std::string x = xml;
                // libvirt allocates the description and leaves freeing it to the caller, so it is
                // copied into a string first.
                std::free(xml);
                // 14 is the length of the opening tag; the number is read from behind it and ends
                // at the next '<'. Without the tag the time stays 0 and the checkpoint sorts
                // first.
                if (auto at = x.find("<creationTime>"); at != std::string::npos)
                    s.created = std::strtoll(x.c_str() + at + 14, nullptr, 10);
                // Either sign is enough: the guest was running when the checkpoint was made, or
                // its memory is kept inside the disk image.
                s.live = x.find("<state>running</state>") != std::string::npos ||
                         x.find("<memory snapshot='internal'") != std::string::npos;
            }
            // The caller owns every handle in the list as well as the list itself, so both are
            // released.
            virDomainSnapshotFree(list[i]);
            out.push_back(std::move(s));
        }
        std::free(list);
        // Oldest first, whatever order the host listed them in.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
        return out;
    }

    common::Result<void> take_snapshot(const std::string& name, const std::string& snapshot) override {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("No domain {}", name));
        std::string xml = "<domainsnapshot><name>";
        // The name is typed text placed inside an element, so the characters XML would read as
        // markup are escaped. Quotes need no escape there.
        for (char c : snapshot) {
            if (c == '<') xml += "&lt;";
            else if (c == '>') xml += "&gt;";
            else if (c == '&') xml += "&amp;";
            else xml += c;
        }
        xml += "</name></domainsnapshot>";
        // Atomic means the checkpoint is made whole or the domain is left as it was, with no
        // half-made state to undo.
        SnapshotHandle s{virDomainSnapshotCreateXML(h.d, xml.c_str(), VIR_DOMAIN_SNAPSHOT_CREATE_ATOMIC)};
        if (!s.s) return last_error("Could not take the checkpoint");
        return common::success();
    }

    common::Result<void> revert_snapshot(const std::string& name, const std::string& snapshot) override {
        return with_snapshot(name, snapshot, "Could not revert",
                             [](virDomainSnapshotPtr s) { return virDomainRevertToSnapshot(s, 0); });
    }
    // Without flags just this checkpoint goes; those made after it stay.
    common::Result<void> delete_snapshot(const std::string& name, const std::string& snapshot) override {
        return with_snapshot(name, snapshot, "Could not delete the checkpoint",
                             [](virDomainSnapshotPtr s) { return virDomainSnapshotDelete(s, 0); });
    }

    common::Result<Graphics> graphics(const std::string& name) override {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("No domain {}", name));
        // The secure flag keeps the passwd attribute in the text. set_graphics_password later
        // looks for it in Graphics::element to tell whether the display already had a password.
        char* xml = virDomainGetXMLDesc(h.d, VIR_DOMAIN_XML_SECURE);
        if (!xml) return last_error("Could not read the domain's description");
        std::string x = xml;
        std::free(xml);
        // A domain may have several displays; the first one in the description is used.
        auto el = graphics_element(x);
        if (!el) return common::err(common::fill("{} has no SPICE or VNC graphics", name));
        Graphics g;
        g.element = *el;
        g.type = attribute(*el, "type").value_or("");
        if (g.type != "spice" && g.type != "vnc")
            return common::err(common::fill("{}'s graphics are {}, not SPICE or VNC", name, g.type));
        auto port = attribute(*el, "port");
        // A display whose port is assigned at start shows -1 while the domain is off, which is
        // refused here together with a missing port.
        if (!port || std::atoi(port->c_str()) <= 0)
            return common::err(common::fill("{} shows no graphics port (is it running?)", name));
        g.port = static_cast<std::uint16_t>(std::atoi(port->c_str()));
        g.listen = attribute(*el, "listen").value_or("");
        return g;
    }

    // Expects `g` as graphics() returned it for this domain, because the update is built from that
    // element's text.
    common::Result<void> set_graphics_password(const std::string& name, const Graphics& g,
                                               const std::string& password) override {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("No domain {}", name));
        // The element as it is, with only the password changed: the daemon refuses other changes.
        std::string el = g.element;
        // Cuts out one attribute from its leading space to its closing quote. The '=' in the key
        // keeps passwd from matching passwdValidTo, so each needs its own call.
        auto strip = [&](const std::string& attr) {
            for (char quote : {'\'', '"'}) {
                auto key = " " + attr + "=" + quote;
                auto at = el.find(key);
                if (at == std::string::npos) continue;
                auto end = el.find(quote, at + key.size());
                if (end != std::string::npos) el.erase(at, end + 1 - at);
            }
        };
        strip("passwd");
        // An expiry time left from an earlier password would otherwise apply to the new one.
        strip("passwdValidTo");
        // 9 is the length of the tag's start without the space after it, so the new attribute
        // lands before that space and the rest still follows separated.
        auto insert_at = el.find("<graphics ") + 9;
        // The password goes in as it is, so it must hold no quote and no character that XML treats
        // as markup.
        el.insert(insert_at, " passwd='" + password + "'");
        // Only the running domain changes; the stored configuration does not keep the one-time
        // password.
        int r = virDomainUpdateDeviceFlags(h.d, el.c_str(), VIR_DOMAIN_AFFECT_LIVE);
        if (r < 0) {
            // The message is taken now, because the second update below would replace libvirt's
            // last error.
            auto failed = last_error("Could not set the console's one-time password");
            // A display started without any password cannot take one until it starts again: the
            // configuration gets one now, so the next start has password protection on.
            const bool protected_next = g.element.find("passwd=") == std::string::npos &&
                                        virDomainUpdateDeviceFlags(h.d, el.c_str(), VIR_DOMAIN_AFFECT_CONFIG) == 0;
            std::fill(el.begin(), el.end(), '\0');
            // This advice is for a display that had no passwd attribute and whose configuration
            // accepted one. In other cases libvirt's first message is returned.
            if (protected_next)
                return common::err(common::fill(
                    "{}'s display was started without password protection, so no one-time password can be set. "
                    "Its configuration now asks for one: the console opens after {} is shut down and started again.",
                    name, name));
            return failed;
        }
        // The password is in `el`; it is cleared before the memory goes back.
        std::fill(el.begin(), el.end(), '\0');
        return common::success();
    }

    // The call returns -1 when it cannot tell, and that counts as not alive.
    bool alive() override { return virConnectIsAlive(c_) == 1; }

    common::Result<std::string> default_pool() override {
        // A pool named "default" that exists but is stopped falls through to the search below.
        if (virStoragePoolPtr p = virStoragePoolLookupByName(c_, "default")) {
            const bool active = virStoragePoolIsActive(p) == 1;
            virStoragePoolFree(p);
            if (active) return std::string("default");
        }
        virStoragePoolPtr* pools = nullptr;
        int n = virConnectListAllStoragePools(c_, &pools, VIR_CONNECT_LIST_STORAGE_POOLS_ACTIVE);
        if (n < 0) return last_error("Could not list the host's storage pools");
        std::optional<std::string> first;
        for (int i = 0; i < n; ++i) {
            // The name belongs to the pool's handle, so it is copied before the handle is freed.
            // The loop goes on after the first pool because the remaining handles must be freed
            // too.
            if (!first) first = virStoragePoolGetName(pools[i]);
            virStoragePoolFree(pools[i]);
        }
        std::free(pools);
        if (!first) return common::err("The host has no running storage pool to copy the disk into");
        return *first;
    }

    // A missing network and a stopped one give the same answer, since a new machine could not
    // start on either.
    std::optional<std::string> default_network() override {
        virNetworkPtr n = virNetworkLookupByName(c_, "default");
        if (!n) return std::nullopt;
        const bool active = virNetworkIsActive(n) == 1;
        virNetworkFree(n);
        if (!active) return std::nullopt;
        return std::string("default");
    }

    bool domain_exists(const std::string& name) override {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        // The handle frees the domain after the comparison. A lookup that fails for another reason
        // also answers false.
        return h.d != nullptr;
    }

    common::Result<std::string> upload_volume(const std::string& pool_name, const std::string& volume,
                                              const std::filesystem::path& local,
                                              const std::function<bool(std::uint64_t, std::uint64_t)>& progress) override {
        const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return common::err(common::fill("Could not open {}", common::path_text(local)));
        // The state the three stream callbacks share through their opaque pointer. `covered`
        // counts holes as well as data, so progress reaches `size` on a sparse file too, and
        // `cancelled` tells a user's cancel from a failed transfer.
        struct Source {
            int fd;
            std::uint64_t size, covered = 0;
            const std::function<bool(std::uint64_t, std::uint64_t)>* progress;
            bool cancelled = false;
        } src{fd, static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END)), 0, &progress};
        ::lseek(fd, 0, SEEK_SET);
        auto close_fd = [&] { ::close(fd); };
        virStoragePoolPtr pool = virStoragePoolLookupByName(c_, pool_name.c_str());
        if (!pool) {
            close_fd();
            return last_error(common::fill("No storage pool {}", pool_name));
        }
        // A raw volume of the file's length: the bytes sent make it the image it is here.
        const std::string xml = common::fill("<volume><name>{}</name><capacity unit='bytes'>{}</capacity>"
                                             "<allocation unit='bytes'>0</allocation><target><format type='raw'/>"
                                             "</target></volume>",
                                             volume, src.size);
        // libvirt refuses a name the pool already has, so no existing disk is overwritten, and the
        // cleanup below can delete only the volume made here. The allocation of 0 reserves nothing
        // ahead, which leaves room for holes.
        virStorageVolPtr vol = virStorageVolCreateXML(pool, xml.c_str(), 0);
        virStoragePoolFree(pool);
        if (!vol) {
            close_fd();
            return last_error("Could not make the disk's volume on the host");
        }
        // Without flags the stream is blocking, which virStreamSparseSendAll requires.
        virStreamPtr st = virStreamNew(c_, 0);
        // Undoes the upload: ends the stream, deletes the partial volume and closes the file. The
        // error is passed in ready-made, because these calls could replace libvirt's last message.
        // `st` is null if the stream could not be made.
        auto fail = [&](common::Error e) -> common::Result<std::string> {
            if (st) {
                virStreamAbort(st);
                virStreamFree(st);
            }
            virStorageVolDelete(vol, 0);
            virStorageVolFree(vol);
            close_fd();
            return e;
        };
        // Offset 0 and length 0 mean the whole volume. The sparse flag lets holes travel as
        // lengths instead of zero bytes.
        if (!st || virStorageVolUpload(vol, st, 0, 0, VIR_STORAGE_VOL_UPLOAD_SPARSE_STREAM) < 0)
            return fail(last_error("Could not start sending the disk"));
        // libvirt calls this for the next bytes. It asks about a cancel before each read; -1 stops
        // the transfer, and 0 from read() tells libvirt the file has ended. The callbacks capture
        // nothing, since they must convert to C function pointers.
        auto data = [](virStreamPtr, char* buf, size_t n, void* opaque) -> int {
            auto* s = static_cast<Source*>(opaque);
            if (!(*s->progress)(s->covered, s->size)) {
                s->cancelled = true;
                return -1;
            }
            const ssize_t got = ::read(s->fd, buf, n);
            if (got > 0) s->covered += static_cast<std::uint64_t>(got);
            return static_cast<int>(got);
        };
        // Tells libvirt whether the current position is in data or in a hole, and how far that
        // section runs. For a 1048576-byte file with data in its first 65536 bytes, the answers
        // are 65536 of data, then a hole of 983040, then length 0 at the end. The seeks used for
        // looking move the file position, so it is put back before returning.
        auto hole = [](virStreamPtr, int* in_data, long long* length, void* opaque) -> int {
            auto* s = static_cast<Source*>(opaque);
            const off_t here = ::lseek(s->fd, 0, SEEK_CUR);
            if (here < 0) return -1;
            // Finds the next data at or after this position. A filesystem that does not track
            // holes reports the file as all data, and the copy is then complete but not sparse.
            off_t data_at = ::lseek(s->fd, here, SEEK_DATA);
            if (data_at < 0) {
                // No data after here: the rest is the hole at the end of the file.
                *in_data = 0;
                *length = static_cast<long long>(s->size) - here;
            } else if (data_at > here) {
                *in_data = 0;
                *length = data_at - here;
            } else {
                // The end of the file counts as a hole, so the last run of data gets a proper end.
                off_t hole_at = ::lseek(s->fd, here, SEEK_HOLE);
                *in_data = 1;
                *length = (hole_at < 0 ? static_cast<off_t>(s->size) : hole_at) - here;
            }
            ::lseek(s->fd, here, SEEK_SET);
            // Length 0 outside data is how libvirt expects the end of the file to be reported.
            if (*length == 0) *in_data = 0;
            return 0;
        };
        // Runs after a hole was sent: it moves the file past the hole, which the data callback
        // would otherwise read as zeros, and counts it as covered.
        auto skip = [](virStreamPtr, long long length, void* opaque) -> int {
            auto* s = static_cast<Source*>(opaque);
            if (::lseek(s->fd, length, SEEK_CUR) < 0) return -1;
            s->covered += static_cast<std::uint64_t>(length);
            // A false answer cancels just as in the data callback; the comma expression sets the
            // flag and yields -1.
            return (*s->progress)(s->covered, s->size) ? 0 : (s->cancelled = true, -1);
        };
        if (virStreamSparseSendAll(st, data, hole, skip, &src) < 0) {
            // libvirt reports a callback's -1 as a failed transfer, so the flag is tested first
            // and a cancel gets its own text.
            if (src.cancelled) return fail(common::err(std::string(jobs_cancelled_text())));
            return fail(last_error("Sending the disk failed"));
        }
        // The host confirms the data here, so a write that failed on its side may show up only at
        // this point.
        if (virStreamFinish(st) < 0) return fail(last_error("The host did not take the whole disk"));
        virStreamFree(st);
        // Cleared because `fail` holds `st` by reference and would otherwise free it a second
        // time.
        st = nullptr;
        // The returned path is a fresh allocation that the caller frees, hence the copy into a
        // string.
        char* path = virStorageVolGetPath(vol);
        std::string out = path ? path : "";
        std::free(path);
        virStorageVolFree(vol);
        close_fd();
        if (out.empty()) return common::err("The host did not say where the copied disk is");
        return out;
    }

    common::Result<void> delete_volume(const std::string& pool_name, const std::string& volume) override {
        virStoragePoolPtr pool = virStoragePoolLookupByName(c_, pool_name.c_str());
        if (!pool) return last_error(common::fill("No storage pool {}", pool_name));
        // Volume names are unique only within a pool, so the lookup goes through the pool.
        virStorageVolPtr vol = virStorageVolLookupByName(pool, volume.c_str());
        virStoragePoolFree(pool);
        if (!vol) return last_error(common::fill("No volume {}", volume));
        const int r = virStorageVolDelete(vol, 0);
        virStorageVolFree(vol);
        if (r < 0) return last_error(common::fill("Could not delete {}", volume));
        return common::success();
    }

    common::Result<void> define(const std::string& xml) override {
        // Stores the domain's configuration without starting it. The returned handle is not needed
        // further and is freed.
        virDomainPtr d = virDomainDefineXML(c_, xml.c_str());
        if (!d) return last_error("The host refused the machine's definition");
        virDomainFree(d);
        return common::success();
    }

private:
    // Shared by the plain domain actions. `f` follows libvirt's convention that a negative result
    // is a failure, and `what` opens the message, as in "Could not start" followed by the name.
    template <class F>
    common::Result<void> with_domain(const std::string& name, const char* what, F f) {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("{} {}", what, name));
        // The message is built before the handle's destructor runs, so freeing the domain cannot
        // replace the error.
        if (f(h.d) < 0) return last_error(common::fill("{} {}", what, name));
        return common::success();
    }
    // The same for one checkpoint: the domain is looked up first, since a snapshot is found
    // through its domain.
    template <class F>
    common::Result<void> with_snapshot(const std::string& name, const std::string& snapshot, const char* what, F f) {
        DomainHandle h{virDomainLookupByName(c_, name.c_str())};
        if (!h.d) return last_error(common::fill("{}: no domain {}", what, name));
        SnapshotHandle s{virDomainSnapshotLookupByName(h.d, snapshot.c_str(), 0)};
        if (!s.s) return last_error(common::fill("{}: no checkpoint {}", what, snapshot));
        if (f(s.s) < 0) return last_error(what);
        return common::success();
    }
    virConnectPtr c_;
};

}  // namespace

// Blocks the signal instead of ignoring it, because a signal mask belongs to one thread while
// ignoring would change the whole process. A thread that calls libvirt therefore runs this itself
// or inherits the mask from the thread that started it.
void keep_broken_pipes_from_ending_the_program() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

common::Result<std::unique_ptr<Libvirt>> Libvirt::open(const std::string& uri) {
    init_once();
    // Opens a connection with full read and write access, which the actions above need.
    virConnectPtr c = virConnectOpen(uri.c_str());
    if (!c) return last_error("Could not reach libvirt on the host");
    return std::unique_ptr<Libvirt>(std::make_unique<Connection>(c));
}

}  // namespace remote
