#pragma once

// Reading of an HTTP/1.x request head (RFC 9112 sections 2 to 6):
//
//   request-line   = method SP request-target SP HTTP-version CRLF
//   *( field-line CRLF )
//   CRLF
//
// A bare LF ends a line like CRLF. The parser works on the bytes received so far and either finds
// a complete head, asks for more, or names the reason the request cannot be read.

#include "web/http/header_map.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::http {

/// Why a request head cannot be read; each maps to one of the server's own replies.
enum class request_error {
    none,                          // no error
    header_too_large,              // 431: the head does not fit the read limit
    unsupported_transfer_encoding, // 501: HTTP/1.1 Transfer-Encoding other than one "chunked"
    unsupported_version,           // 505: HTTP major version other than 1
    missing_host,                  // 400 with detail "missing required Host header"
    malformed_host,                // 400 with detail "malformed Host header"
    invalid_header_name,           // 400 with detail "invalid header name"
    bad_request,                   // 400 without detail: anything else that is not HTTP
};

/// The exact bytes the server writes for `error` before closing the connection.
[[nodiscard]] std::string own_reply(request_error error);

/// How the body of a request is delimited.
enum class body_framing {
    none,    // no body
    length,  // Content-Length bytes
    chunked, // chunked transfer coding
};

/// A request head, owning copies of its parts.
struct request_head {
    std::string method;
    std::string target;   // the request target as received
    std::string path;     // percent-decoded path; "*" for the asterisk form; "" for authority form
    std::string raw_path; // the path as received when it is not the default escaping of `path`
    // raw_path is a valid escaping of `path` (every byte one that may stand in a path, or part of
    // an escape): its "/" and "." are the path's own, and "%2F" or "%2e" are not.
    bool raw_path_escaped = false;
    std::string raw_query; // what follows the first "?", without it
    int major = 1;
    int minor = 1;
    header_map headers;

    body_framing framing = body_framing::none;
    std::uint64_t content_length = 0; // when framing == length
    // Framing a front end may read otherwise (Content-Length with chunked, or Transfer-Encoding in
    // HTTP/1.0): the connection closes after the reply.
    bool conflicting_framing = false;

    /// True for HTTP/1.1 and later.
    [[nodiscard]] bool at_least_1_1() const noexcept
    {
        return major > 1 || (major == 1 && minor >= 1);
    }
};

enum class parse_status { complete, need_more, error };

struct head_result {
    parse_status status = parse_status::need_more;
    std::size_t consumed = 0; // length of the head, blank line included, when complete
    request_error error = request_error::none;
};

/// The read limit on the request line and header fields: 1 MiB plus 4096 bytes.
inline constexpr std::size_t max_head_bytes = 1048576 + 4096;

/// Parses the head at the start of `bytes`. `searched` is how many bytes an earlier call already
/// searched for the end of the head (0 the first time), so a head arriving in pieces is scanned
/// once. The caller turns need_more at `max_head_bytes` into header_too_large.
[[nodiscard]] head_result parse_request_head(std::string_view bytes, std::size_t searched,
                                             request_head& out);

} // namespace web::http
