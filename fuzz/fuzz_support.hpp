#pragma once

// What the fuzz targets share: a failed invariant aborts (libFuzzer and the seed replay both
// report an abort with the input that caused it), a reader that takes the choices a target
// makes (piece sizes, numbers) from the front of its input, and the service's route table.

#include "web/http/router.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

/// Takes bytes off the front of the input; past its end every byte reads as 0.
class input {
public:
    input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size)
    {
    }

    std::uint8_t byte()
    {
        if (rest_.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    /// `n` bytes as a big-endian number.
    std::uint64_t number(std::size_t n)
    {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }

    /// Up to the next `separator` (dropped) or the end.
    std::string_view until(char separator)
    {
        const auto at = rest_.find(separator);
        const auto piece = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return piece;
    }

    /// Everything not taken yet.
    std::string_view rest()
    {
        const auto r = rest_;
        rest_ = {};
        return r;
    }

    [[nodiscard]] bool empty() const noexcept { return rest_.empty(); }

private:
    std::string_view rest_;
};

/// The patterns of the service's route table, in the order the program registers them (handlers
/// are left out: the targets check where a request goes, not what is served there).
inline const web::http::router& service_routes()
{
    static const web::http::router r = [] {
        web::http::router t;
        t.add("/");
        t.add("/crear");
        t.add("/publicar");
        t.add("/uploads/");
        t.add("/eliminar");
        return t;
    }();
    return r;
}

/// The index of each route of service_routes().
enum service_route : std::size_t { main_page, crear, publicar, uploads, eliminar };

} // namespace fuzz
