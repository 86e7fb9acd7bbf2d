/*
 * Provides one job object, shared by the whole process, that ends its member processes when its
 * last handle closes.
 */
#include "platform/win32/process_internal.hpp"

namespace platform::win {
namespace {

HANDLE make_job() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

std::optional<HANDLE> kill_on_close_job() {
    // Created once and kept open until this process exits; a failed creation is remembered, not
    // retried.
    static const HANDLE job = make_job();
    if (!job) return std::nullopt;
    return job;
}

}  // namespace platform::win
