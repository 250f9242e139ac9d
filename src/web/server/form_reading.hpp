#pragma once

// Reading a request's form fields: the URL query, and the body when it is URL-encoded or
// multipart/form-data. The body is read through the form parser's own window, so memory stays
// within the form's budgets whatever the body's size.

#include "web/form/form_error.hpp"
#include "web/form/multipart.hpp"
#include "web/form/query.hpp"
#include "web/server/request.hpp"

#include <string>
#include <string_view>

namespace web::server {

/// The fields of one request, by source.
struct form_fields {
    form::form_values body;         ///< fields of a URL-encoded body
    form::form_values query;        ///< fields of the URL query
    form::multipart_form multipart; ///< text and file parts of a multipart/form-data body

    /// The first value of `name`, searched in the URL-encoded body, then the query, then the
    /// multipart text parts; nothing when no source has it.
    [[nodiscard]] const std::string* value(std::string_view name) const;
};

/// Reads the query and the multipart/form-data body of `req` into `out` (`out.body` stays empty).
/// Returns the first failure: of the body (Content-Type not multipart/form-data with a boundary,
/// a malformed body, a limit exceeded, the spill file, the body unreadable), else of the query,
/// which is reported only once the whole body was parsed. When the body fails its spill file is
/// already gone; otherwise it lives until the reply has been sent.
task<form::form_error> read_multipart_form(request& req, form::multipart_limits limits,
                                           form_fields& out);

/// Reads every field of `req`, ignoring every parse error (a failing source contributes what it
/// could, a failing or over-long body nothing): a URL-encoded body of a POST, PUT or PATCH (up to
/// 10 MiB; a longer one is left unread and contributes nothing), the query, and a
/// multipart/form-data body. A body of another type, or without Content-Type, is not read.
task<form_fields> read_form_fields(request& req, form::multipart_limits limits);

} // namespace web::server
