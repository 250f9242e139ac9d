#pragma once

// A resumable decoder of the chunked transfer coding (RFC 9112 section 7.1):
//
//   chunked-body   = *chunk last-chunk trailer-section CRLF
//   chunk          = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-size     = 1*HEXDIG
//   last-chunk     = 1*("0") [ chunk-ext ] CRLF
//   chunk-ext      = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   trailer-section = *( field-line CRLF )
//
// A bare LF ends the chunk-size line and the lines of the trailer section like CRLF; the CRLF
// after chunk-data must be exactly that. Extensions and trailer fields are read past and dropped.

#include "web/http/request_head.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace web::http {

/// Decodes a chunked body from bytes that arrive in pieces of any size.
class chunked_decoder {
public:
    /// What a call to next() found.
    enum class status { data, need_more, done, error };

    /// The outcome of one call to next().
    struct step {
        status what = status::need_more;
        std::size_t consumed = 0;
        std::string_view data;
    };

    /// The longest chunk-size line, extensions included, line end excluded.
    static constexpr std::size_t max_size_line = 4096;

    /// `max_trailer` bounds the bytes of the trailer section (the head's read limit by default).
    explicit chunked_decoder(std::size_t max_trailer = max_head_bytes) noexcept
        : max_trailer_(max_trailer)
    {
    }

    /// Looks at `input` (received bytes not yet consumed). data: `data` is a view into input of
    /// at most max_data body bytes and `consumed` counts every byte eaten up to its end;
    /// need_more: `consumed` framing bytes were eaten, call again with more input;
    /// done: `consumed` reaches past the last-chunk, trailer fields and the final CRLF; error.
    /// A max_data of 0 counts as 1. After done or error, every call repeats it with nothing
    /// consumed.
    step next(std::string_view input, std::size_t max_data);

    /// True once the final CRLF has been read.
    [[nodiscard]] bool finished() const noexcept { return state_ == state::done; }

private:
    enum class state {
        size,          // in the hex digits of a chunk-size
        size_ows,      // after the digits, in whitespace before ";" or the line end
        extension,     // in chunk-ext, up to the line end
        size_lf,       // after a CR that must be followed by LF
        data,          // in chunk-data
        data_cr,       // after chunk-data, expecting CR
        data_lf,       // after the CR that follows chunk-data
        trailer_start, // at the start of a trailer line or of the final line end
        trailer_line,  // inside a trailer field line
        final_lf,      // after the CR of the final line end
        done,          // the body is complete
        error,         // the body is malformed
    };

    state state_ = state::size;
    std::uint64_t size_ = 0;        // chunk-size being read, then bytes of chunk-data left
    std::size_t digits_ = 0;        // hex digits read of the chunk-size
    std::size_t line_ = 0;          // bytes of the current chunk-size line
    std::size_t trailer_bytes_ = 0; // bytes of the trailer section so far
    std::size_t max_trailer_;
};

} // namespace web::http
