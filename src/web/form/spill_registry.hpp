#pragma once

// The spill files that exist now, by path, so that a stop signal can remove them. The process
// ends at once on SIGINT and SIGTERM, and a spill file of a request in progress (as large as the
// upload) would otherwise stay in the temporary directory for good.
//
// The table has a fixed size and is kept with atomics only, so that a signal handler can read it:
// each slot is free, being written (its path is not to be read), or holds the path of a spill file
// that exists. A spill file whose path does not fit a slot, or that finds every slot taken, is
// made all the same, without this protection.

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

/// Longest protected path, in bytes.
inline constexpr std::size_t max_path = 255;

/// What claim() returns once a stop signal has come: the file must not be created.
inline constexpr int stopping = -2;

/// Claims a slot for a spill file about to be created at `path`; -1 when none is free or the
/// path is too long, `stopping` when a stop signal has come. Until published,
/// the stop signal waits for the slot instead of reading it, so the creating thread must keep
/// SIGINT and SIGTERM blocked while it holds a claimed slot.
[[nodiscard]] int claim(std::string_view path) noexcept;

/// The file of a claimed slot now exists: a stop signal removes it from now on.
void publish(int slot) noexcept;

/// The file of `slot` was removed by its owner, or never created: frees the slot.
void release(int slot) noexcept;

/// Removes every published file; what the stop signal does. Async-signal-safe.
void remove_all() noexcept;

} // namespace spill_registry

} // namespace web::form
