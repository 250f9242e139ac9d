#pragma once

// Why a form could not be read. Every value is a client-caused failure except spill_failed.

#include <string_view>

namespace web::form {

enum class form_error {
    none,                  // no error
    not_multipart,         // Content-Type missing, unparsable, not multipart/form-data, no boundary
    bad_query_semicolon,   // a query or URL-encoded piece holds ";"
    bad_query_escape,      // a query or URL-encoded piece holds a malformed "%" escape
    body_too_large,        // a URL-encoded body longer than its limit
    malformed_delimiter,   // a line where a delimiter must stand is something else
    truncated,             // the body ended before the closing delimiter
    malformed_header,      // a part header line is not "Name: value" with valid bytes
    bad_transfer_encoding, // quoted-printable content that cannot be decoded
    too_many_parts,        // more parts than the part limit
    too_many_header_lines, // more part header lines than the allowance has left
    too_large,             // the form budget is exhausted (header, names, text values)
    spill_failed,          // the spill file could not be created or written
    body_read_failed,      // reading the request body failed (client gone, broken coding)
};

/// A short English description of `e`, for tests and diagnostics.
[[nodiscard]] constexpr std::string_view describe(form_error e) noexcept
{
    switch (e) {
    case form_error::none:
        return "no error";
    case form_error::not_multipart:
        return "request Content-Type isn't multipart/form-data";
    case form_error::bad_query_semicolon:
        return "invalid semicolon separator in query";
    case form_error::bad_query_escape:
        return "invalid URL escape";
    case form_error::body_too_large:
        return "body too large";
    case form_error::malformed_delimiter:
        return "unexpected line where a delimiter must stand";
    case form_error::truncated:
        return "body ended before the closing delimiter";
    case form_error::malformed_header:
        return "malformed part header";
    case form_error::bad_transfer_encoding:
        return "undecodable quoted-printable content";
    case form_error::too_many_parts:
        return "too many parts";
    case form_error::too_many_header_lines:
        return "too many part header lines";
    case form_error::too_large:
        return "form too large";
    case form_error::spill_failed:
        return "cannot store file content";
    case form_error::body_read_failed:
        return "reading the body failed";
    }
    return "unknown";
}

} // namespace web::form
