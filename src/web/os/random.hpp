#pragma once

// Random bytes for names and boundaries that nobody else should guess.

#include <cstddef>
#include <span>
#include <type_traits>

namespace web::os {

/// Fills `out` from the kernel's random source, waiting out interrupted and short calls. Where
/// the kernel refuses the call (a system-call filter that forbids it), what is left comes from a
/// sequence of this process's own, mixed from the clock, the process id and a counter: values
/// still differ between calls and between processes, but can be guessed.
void random_bytes(std::span<std::byte> out) noexcept;

/// A random value of the integer type `T`, as random_bytes draws it.
template <class T>
requires std::is_integral_v<T>

[[nodiscard]] T random_value() noexcept
{
    T value{};
    random_bytes(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

} // namespace web::os
