// libvirt, loaded when a remote host is first used. Linked, it would bring some fifty libraries
// along (GLib, GnuTLS, curl, Kerberos, ICU...), each mapped, relocated and initialised before the
// program's first line runs: much of the time to the first frame, for every start, on a
// system that may never reach a remote host. The remote module calls the stand-ins below, which
// load the library on first use and hand each call on; the library then stays loaded, as its own
// threads may run. Without it every call fails the way libvirt's do, and the last error says why.
#include <dlfcn.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <string>

namespace {

// One of the two members is filled after a load attempt: a handle with an empty reason, or a null
// handle with a reason that is never empty, as its fixed words are there even without a message
// from the loader. unavailable_reason() relies on this and tests only the text.
struct Loaded {
    void* lib = nullptr;
    std::string why;  // when it could not be loaded
};

const Loaded& library() {
    static const Loaded loaded = [] {
        Loaded l;
        // RTLD_NOW binds every symbol during the load, so a broken dependency fails here, where it
        // can be reported, and not in the middle of a later call. RTLD_LOCAL keeps libvirt's names
        // out of the lookups of libraries loaded afterwards.
        l.lib = dlopen("libvirt.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!l.lib) {
            // dlerror() clears its message as it returns it, so it is called once and the pointer
            // kept for both the test and the text.
            const char* e = dlerror();
            l.why = std::string("libvirt could not be loaded (") + (e ? e : "libvirt.so.0") + ")";
        }
        return l;
    }();
    return loaded;
}

// The library's own function of that name; null without the library.
template <class F>
F* resolve(const char* name) {
    const Loaded& l = library();
    return l.lib ? reinterpret_cast<F*>(dlsym(l.lib, name)) : nullptr;
}

// The pointer leads into the static record, so it stays valid while the program runs and the
// caller must not free it. Asking for the reason makes the load attempt if none was made yet.
const char* unavailable_reason() {
    const Loaded& l = library();
    return l.why.empty() ? nullptr : l.why.c_str();
}

}  // namespace

extern "C" {

int virConnectClose(virConnectPtr conn) {
    static const auto real = resolve<decltype(virConnectClose)>("virConnectClose");
    return real ? real(conn) : -1;
}

int virConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats, virDomainStatsRecordPtr** retStats,
                                unsigned int flags) {
    static const auto real = resolve<decltype(virConnectGetAllDomainStats)>("virConnectGetAllDomainStats");
    // On this -1 retStats has not been written, so the caller may read or free the list only after
    // a result of 0 or more. Zero would be wrong here, as it means a successful call with no
    // records.
    return real ? real(conn, stats, retStats, flags) : -1;
}

int virConnectIsAlive(virConnectPtr conn) {
    static const auto real = resolve<decltype(virConnectIsAlive)>("virConnectIsAlive");
    // libvirt answers 1 for alive, 0 for dead and -1 for an error. Since -1 counts as true in a
    // plain condition, callers have to compare with 1 or test for a positive value.
    return real ? real(conn) : -1;
}

int virConnectListAllStoragePools(virConnectPtr conn, virStoragePoolPtr** pools, unsigned int flags) {
    static const auto real = resolve<decltype(virConnectListAllStoragePools)>("virConnectListAllStoragePools");
    // As with the domain statistics, the result is a count and the array behind pools is left as
    // it was on failure.
    return real ? real(conn, pools, flags) : -1;
}

virConnectPtr virConnectOpen(const char* name) {
    static const auto real = resolve<decltype(virConnectOpen)>("virConnectOpen");
    // Without the library the chain ends here: the caller gets null, asks virGetLastErrorMessage()
    // and receives the loader's text. No connection exists then, so no domain, pool or stream can
    // come from one.
    return real ? real(name) : nullptr;
}

int virDomainCreate(virDomainPtr domain) {
    static const auto real = resolve<decltype(virDomainCreate)>("virDomainCreate");
    return real ? real(domain) : -1;
}

virDomainPtr virDomainDefineXML(virConnectPtr conn, const char* xml) {
    static const auto real = resolve<decltype(virDomainDefineXML)>("virDomainDefineXML");
    return real ? real(conn, xml) : nullptr;
}

int virDomainDestroy(virDomainPtr domain) {
    static const auto real = resolve<decltype(virDomainDestroy)>("virDomainDestroy");
    return real ? real(domain) : -1;
}

int virDomainFree(virDomainPtr domain) {
    static const auto real = resolve<decltype(virDomainFree)>("virDomainFree");
    return real ? real(domain) : -1;
}

const char* virDomainGetName(virDomainPtr domain) {
    static const auto real = resolve<decltype(virDomainGetName)>("virDomainGetName");
    // The name belongs to the domain object and is not the caller's to free, unlike the text from
    // virDomainGetXMLDesc().
    return real ? real(domain) : nullptr;
}

char* virDomainGetXMLDesc(virDomainPtr domain, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainGetXMLDesc)>("virDomainGetXMLDesc");
    // The caller owns the returned text and releases it with free(); null means there is no text
    // to parse.
    return real ? real(domain, flags) : nullptr;
}

int virDomainListAllSnapshots(virDomainPtr domain, virDomainSnapshotPtr** snaps, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainListAllSnapshots)>("virDomainListAllSnapshots");
    return real ? real(domain, snaps, flags) : -1;
}

virDomainPtr virDomainLookupByName(virConnectPtr conn, const char* name) {
    static const auto real = resolve<decltype(virDomainLookupByName)>("virDomainLookupByName");
    // Null stands for an unknown name as well as for a failed call or an absent library, so only
    // the last error tells these apart.
    return real ? real(conn, name) : nullptr;
}

int virDomainRevertToSnapshot(virDomainSnapshotPtr snapshot, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainRevertToSnapshot)>("virDomainRevertToSnapshot");
    return real ? real(snapshot, flags) : -1;
}

int virDomainShutdownFlags(virDomainPtr domain, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainShutdownFlags)>("virDomainShutdownFlags");
    return real ? real(domain, flags) : -1;
}

virDomainSnapshotPtr virDomainSnapshotCreateXML(virDomainPtr domain, const char* xmlDesc, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainSnapshotCreateXML)>("virDomainSnapshotCreateXML");
    return real ? real(domain, xmlDesc, flags) : nullptr;
}

int virDomainSnapshotDelete(virDomainSnapshotPtr snapshot, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainSnapshotDelete)>("virDomainSnapshotDelete");
    return real ? real(snapshot, flags) : -1;
}

int virDomainSnapshotFree(virDomainSnapshotPtr snapshot) {
    static const auto real = resolve<decltype(virDomainSnapshotFree)>("virDomainSnapshotFree");
    return real ? real(snapshot) : -1;
}

const char* virDomainSnapshotGetName(virDomainSnapshotPtr snapshot) {
    static const auto real = resolve<decltype(virDomainSnapshotGetName)>("virDomainSnapshotGetName");
    return real ? real(snapshot) : nullptr;
}

char* virDomainSnapshotGetXMLDesc(virDomainSnapshotPtr snapshot, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainSnapshotGetXMLDesc)>("virDomainSnapshotGetXMLDesc");
    return real ? real(snapshot, flags) : nullptr;
}

int virDomainSnapshotIsCurrent(virDomainSnapshotPtr snapshot, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainSnapshotIsCurrent)>("virDomainSnapshotIsCurrent");
    // Three answers are possible, 1, 0 and -1, so a failure must not be taken for "current" by a
    // plain truth test.
    return real ? real(snapshot, flags) : -1;
}

virDomainSnapshotPtr virDomainSnapshotLookupByName(virDomainPtr domain, const char* name, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainSnapshotLookupByName)>("virDomainSnapshotLookupByName");
    return real ? real(domain, name, flags) : nullptr;
}

void virDomainStatsRecordListFree(virDomainStatsRecordPtr* stats) {
    static const auto real = resolve<decltype(virDomainStatsRecordListFree)>("virDomainStatsRecordListFree");
    // There is no result to fail with, so the call is simply dropped. Nothing leaks by that, as no
    // list can have been handed out without the library.
    if (real) real(stats);
}

int virDomainUpdateDeviceFlags(virDomainPtr domain, const char* xml, unsigned int flags) {
    static const auto real = resolve<decltype(virDomainUpdateDeviceFlags)>("virDomainUpdateDeviceFlags");
    return real ? real(domain, xml, flags) : -1;
}

const char* virGetLastErrorMessage() {
    static const auto real = resolve<decltype(virGetLastErrorMessage)>("virGetLastErrorMessage");
    // With the library present this is its own last error. Otherwise it is the reason kept by
    // library(), which is how a failed load reaches the same error path as a failed call. If the
    // library did load but lacks this name, the result is null.
    return real ? real() : unavailable_reason();
}

int virInitialize() {
    static const auto real = resolve<decltype(virInitialize)>("virInitialize");
    return real ? real() : -1;
}

int virNetworkFree(virNetworkPtr network) {
    static const auto real = resolve<decltype(virNetworkFree)>("virNetworkFree");
    return real ? real(network) : -1;
}

int virNetworkIsActive(virNetworkPtr net) {
    static const auto real = resolve<decltype(virNetworkIsActive)>("virNetworkIsActive");
    // This has the same three answers as virConnectIsAlive(), with -1 also standing for an absent
    // library.
    return real ? real(net) : -1;
}

virNetworkPtr virNetworkLookupByName(virConnectPtr conn, const char* name) {
    static const auto real = resolve<decltype(virNetworkLookupByName)>("virNetworkLookupByName");
    return real ? real(conn, name) : nullptr;
}

void virSetErrorFunc(void* userData, virErrorFunc handler) {
    static const auto real = resolve<decltype(virSetErrorFunc)>("virSetErrorFunc");
    // Installing a handler loads the library too. Without it the handler is dropped and not kept
    // for later, which loses nothing, as a failed load is never tried again.
    if (real) real(userData, handler);
}

int virStoragePoolFree(virStoragePoolPtr pool) {
    static const auto real = resolve<decltype(virStoragePoolFree)>("virStoragePoolFree");
    return real ? real(pool) : -1;
}

const char* virStoragePoolGetName(virStoragePoolPtr pool) {
    static const auto real = resolve<decltype(virStoragePoolGetName)>("virStoragePoolGetName");
    return real ? real(pool) : nullptr;
}

int virStoragePoolIsActive(virStoragePoolPtr pool) {
    static const auto real = resolve<decltype(virStoragePoolIsActive)>("virStoragePoolIsActive");
    // Here too -1 is not "active"; compare with 1.
    return real ? real(pool) : -1;
}

virStoragePoolPtr virStoragePoolLookupByName(virConnectPtr conn, const char* name) {
    static const auto real = resolve<decltype(virStoragePoolLookupByName)>("virStoragePoolLookupByName");
    return real ? real(conn, name) : nullptr;
}

virStorageVolPtr virStorageVolCreateXML(virStoragePoolPtr pool, const char* xmldesc, unsigned int flags) {
    static const auto real = resolve<decltype(virStorageVolCreateXML)>("virStorageVolCreateXML");
    return real ? real(pool, xmldesc, flags) : nullptr;
}

int virStorageVolDelete(virStorageVolPtr vol, unsigned int flags) {
    static const auto real = resolve<decltype(virStorageVolDelete)>("virStorageVolDelete");
    return real ? real(vol, flags) : -1;
}

int virStorageVolFree(virStorageVolPtr vol) {
    static const auto real = resolve<decltype(virStorageVolFree)>("virStorageVolFree");
    return real ? real(vol) : -1;
}

char* virStorageVolGetPath(virStorageVolPtr vol) {
    static const auto real = resolve<decltype(virStorageVolGetPath)>("virStorageVolGetPath");
    // The path is allocated for the caller, who frees it, whereas virStoragePoolGetName() lends a
    // text that belongs to the pool.
    return real ? real(vol) : nullptr;
}

virStorageVolPtr virStorageVolLookupByName(virStoragePoolPtr pool, const char* name) {
    static const auto real = resolve<decltype(virStorageVolLookupByName)>("virStorageVolLookupByName");
    return real ? real(pool, name) : nullptr;
}

int virStorageVolUpload(virStorageVolPtr vol, virStreamPtr stream, unsigned long long offset, unsigned long long length,
                        unsigned int flags) {
    static const auto real = resolve<decltype(virStorageVolUpload)>("virStorageVolUpload");
    // The call only ties the stream to the volume. The data follows through the stream, which is
    // then closed with virStreamFinish() or given up with virStreamAbort().
    return real ? real(vol, stream, offset, length, flags) : -1;
}

int virStreamAbort(virStreamPtr st) {
    static const auto real = resolve<decltype(virStreamAbort)>("virStreamAbort");
    return real ? real(st) : -1;
}

int virStreamFinish(virStreamPtr st) {
    static const auto real = resolve<decltype(virStreamFinish)>("virStreamFinish");
    return real ? real(st) : -1;
}

int virStreamFree(virStreamPtr st) {
    static const auto real = resolve<decltype(virStreamFree)>("virStreamFree");
    // Freeing the handle is separate from ending the transfer, so finish or abort comes first.
    return real ? real(st) : -1;
}

virStreamPtr virStreamNew(virConnectPtr conn, unsigned int flags) {
    static const auto real = resolve<decltype(virStreamNew)>("virStreamNew");
    return real ? real(conn, flags) : nullptr;
}

int virStreamSparseSendAll(virStreamPtr st, virStreamSourceFunc handler, virStreamSourceHoleFunc holeHandler,
                           virStreamSourceSkipFunc skipHandler, void* opaque) {
    static const auto real = resolve<decltype(virStreamSparseSendAll)>("virStreamSparseSendAll");
    // The callbacks and opaque go through untouched, and the library calls them while this call is
    // still running, so what opaque points to must live until it returns.
    return real ? real(st, handler, holeHandler, skipHandler, opaque) : -1;
}

}  // extern "C"
