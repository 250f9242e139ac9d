#pragma once

// The reply to a request for a file, decided in one place: which file to open, then, once it is
// open, the status, the header fields and where the body comes from. Nothing here sends or opens
// anything: the server opens what a plan asks for, plans again with it, and carries out the last
// plan.
//
//   plan(nothing opened)            -> open the file the path names (or an immediate reply)
//   plan(the file)                  -> the reply, or, for a directory, open its index.html
//   plan(the directory, its index)  -> the reply: the index, or the directory's listing

#include "web/files/byte_range.hpp"
#include "web/files/open_file.hpp"
#include "web/http/header_map.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace web::files {

/// What opening a file for a reply gives: the file, or the reply to the failure.
using open_result = std::pair<opened_file, std::optional<open_failure>>;

/// A request as far as the file reply reads it.
struct file_request {
    std::string_view method;
    const http::header_map& fields;
    std::string_view raw_query; ///< sent on with a redirect
    std::string_view path;      ///< the decoded URL path of the file (within the tree, for a tree)
};

/// Where the files of the reply are.
struct file_source {
    enum class kind {
        tree,     ///< `location` is the root directory the path names a file below
        one_file, ///< `location` is the one file sent for every path; its name decides its type
    };
    kind what = kind::tree;
    std::string_view location; ///< the plans made from the source may view it
};

/// Where the body of a planned reply comes from.
enum class body_source {
    none,      ///< no body: the status and fields alone (also every reply to HEAD)
    message,   ///< the plain-text error reply `message`
    file,      ///< the bytes `range` of the file `fd`
    multipart, ///< the parts of `multipart`, from the file `fd`
    listing,   ///< the listing page of the directory `fd` of `size` bytes
};

/// The file a plan asks the server to open next.
struct file_to_open {
    std::string_view given; ///< a path of the source itself, which outlives the plans; or
    std::string made;       ///< a path made for this plan (below a tree), when `given` is empty

    [[nodiscard]] std::string_view path() const noexcept
    {
        return given.empty() ? std::string_view(made) : given;
    }
};

/// What to send.
struct file_plan {
    /// Open this file and plan again with it after those opened before. Nothing else in the
    /// plan holds when this is set.
    std::optional<file_to_open> open;

    int status = 200; ///< a listing's page may still fail with a status of its own
    /// Fields the handler may have set that this reply must not carry; removed first.
    std::span<const std::string_view> dropped;
    /// Fields set next.
    http::header_map fields;

    body_source body = body_source::none;
    std::string_view message;
    int fd = -1; ///< borrowed from the opened files the plan was made from
    byte_range range;
    std::optional<multipart_body> multipart;
    std::uint64_t size = 0;
};

/// The files opened so far for a reply, in the order earlier plans asked for them. The plan only
/// reads them: each stays with whoever opened it (and may be shared with other replies).
using opened_files = std::span<const open_result* const>;

/// Plans the reply to `request` for a file of `source`, given the files opened so far.
[[nodiscard]] file_plan plan_file_reply(const file_request& request, const file_source& source,
                                        opened_files opened);

} // namespace web::files
