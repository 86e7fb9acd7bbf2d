// Whole-file copies that keep holes as holes: a 40 GiB disk image with 2 GiB written copies as
// 2 GiB, and the data moves inside the kernel (or is shared outright) where the file system can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace platform {

// Told how far a copy is: bytes of data copied and bytes of data in the source (holes not
// counted), after each chunk of at most COPY_CHUNK and once at the end, on the copying thread.
// Returning false stops the copy, which then fails as cancelled (is_cancelled_error) having
// removed what it wrote.
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;
inline constexpr std::uint64_t COPY_CHUNK = std::uint64_t{64} << 20;

// Copies `from` to `to`, replacing a file of that name. The copy is written under a temporary name
// beside `to` and renamed into place only once complete, so a failure (or a crash) never leaves a
// partly written file under the final name; a failed copy removes its temporary file. The
// temporary file is open to its owner alone while it fills (POSIX: 0600); the finished copy gets
// the source's permission bits. The error is the system's message.
common::Result<void> copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const CopyProgress& progress = {});

// Copies `from` onto `claim`, an empty file the caller has just claimed for this copy
// (create_new_file), and never replaces anything else: the copy fills a temporary file beside the
// claim, owner-only from its first moment (POSIX: 0600 whatever the umask), and takes the claim's
// place only once complete and only if the claim is still the very file found when the copy
// began. A failed copy removes its temporary file and the claim (while it is still ours); a
// claim that something else replaced meanwhile is left alone and the copy fails with "File
// exists". The error is the system's message.
common::Result<void> copy_file_onto_claim(const std::filesystem::path& from, const std::filesystem::path& claim,
                                          const CopyProgress& progress = {});

// Puts `finished`, a complete file beside `claim`, at the claim's name, only while the claim is
// still an empty regular file (as create_new_file made it); a claim that is anything else is left
// alone and the move fails with "File exists". For a copy made by another program (QEMU,
// qemu-img). The error is the system's message.
common::Result<void> move_onto_claim(const std::filesystem::path& finished, const std::filesystem::path& claim);

// Whether a copy's error is the one a progress callback's "stop" gives.
bool is_cancelled_error(std::string_view error);

namespace testing {
// Called on the copying thread once the temporary file exists and before any data moves, so a
// test can look at the world while a copy is in progress. Empty to clear.
void set_copy_observer(std::function<void()> observer);
}  // namespace testing

}  // namespace platform
