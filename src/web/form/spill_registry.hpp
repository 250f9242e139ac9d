#pragma once

// The spill files that exist now, so that a stop signal can remove them. The process ends at
// once on SIGINT and SIGTERM, and a spill file of a request in progress (as large as the upload)
// would otherwise stay in the temporary directory for good.
//
// A file is held as its directory (an open descriptor, kept by the file's owner) and its name in
// it, so that a temporary directory of any path length is covered. The table has a fixed size and
// is kept with atomics only, so that a signal handler can read it: each slot is free, being written
// (its entry is not to be read), or names a spill file that exists. A spill file whose name does
// not fit a slot, or that finds every slot taken, is made all the same, without this protection.

#include <cstddef>
#include <string_view>

namespace web::form {

/// On SIGINT and SIGTERM, removes the spill files of the requests in progress, then ends the
/// process by the signal's default action, as if nothing had been installed (same exit status).
/// A signal ignored when this is called stays ignored. Writes nothing anywhere.
void remove_spill_files_on_stop();

namespace spill_registry {

/// Most spill files protected at once.
inline constexpr std::size_t slots = 4096;

/// Longest protected name (within its directory), in bytes.
inline constexpr std::size_t max_name = 63;

/// What claim() returns once a stop signal has come: the file must not be created.
inline constexpr int stopping = -2;

/// Claims a slot for a spill file about to be created as `name` in the directory open as
/// `directory`, which stays open until the slot is released; -1 when none is free or the name is
/// too long, `stopping` when a stop signal has come. Until published, the stop signal waits for
/// the slot instead of reading it, so the creating thread must keep SIGINT and SIGTERM blocked
/// while it holds a claimed slot.
[[nodiscard]] int claim(int directory, std::string_view name) noexcept;

/// The file of a claimed slot now exists: a stop signal removes it from now on.
void publish(int slot) noexcept;

/// The file of `slot` was removed by its owner, or never created: frees the slot. Its directory
/// is closed only after this.
void release(int slot) noexcept;

/// Removes every published file; what the stop signal does. Async-signal-safe.
void remove_all() noexcept;

} // namespace spill_registry

} // namespace web::form
