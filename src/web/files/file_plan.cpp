#include "web/files/file_plan.hpp"

#include "web/files/content_type.hpp"
#include "web/files/preconditions.hpp"
#include "web/files/sniff.hpp"
#include "web/http/chars.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"
#include "web/http/http_date.hpp"
#include "web/os/path_element.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace web::files {

namespace {

// What an error reply must not carry of what was set before it.
constexpr std::array<std::string_view, 4> error_dropped{"Cache-Control", "Content-Encoding", "Etag",
                                                        "Last-Modified"};

// What a 304 must not carry: it describes no body.
constexpr std::array<std::string_view, 3> not_modified_dropped{"Content-Type", "Content-Length",
                                                               "Content-Encoding"};

// The file's own name, which decides its content type.
std::string_view base_name(std::string_view path) noexcept
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

file_plan open_next(std::string path)
{
    file_plan plan;
    plan.open.emplace().made = std::move(path);
    return plan;
}

// The source's own file, whose name outlives the plans: nothing is copied.
file_plan open_given(std::string_view path)
{
    file_plan plan;
    plan.open.emplace().given = path;
    return plan;
}

file_plan error(int status, std::string_view message)
{
    file_plan plan;
    plan.status = status;
    plan.dropped = error_dropped;
    plan.body = body_source::message;
    plan.message = message;
    return plan;
}

file_plan failure(const open_failure& f)
{
    return error(f.status, f.message);
}

// 301 to `target` (not escaped; control bytes excepted), with "?" and the request's raw query
// after it when there is one; no body.
file_plan local_redirect(const file_request& request, std::string_view target)
{
    // The target is sent as it stands, but a control byte from a decoded path must not be able
    // to end the header line.
    std::string location;
    location.reserve(target.size() + 1 + request.raw_query.size());
    http::append_percent_encoded(location, target, http::chars::byte_class::not_ctl);
    if (!request.raw_query.empty()) {
        location += '?';
        location += request.raw_query;
    }
    file_plan plan;
    plan.status = 301;
    plan.fields.set("Location", location);
    return plan;
}

// A plan that begins with the Last-Modified field of `mtime`, when there is one.
file_plan last_modified(std::optional<std::time_t> mtime)
{
    file_plan plan;
    if (mtime) {
        http::http_date_text date;
        http::format_http_date(*mtime, date);
        plan.fields.add("Last-Modified", std::string_view(date.data(), date.size()));
    }
    return plan;
}

void not_modified(file_plan& plan)
{
    plan.status = 304;
    plan.dropped = not_modified_dropped;
}

// The open regular file `f`: Last-Modified, the conditions of the request, Content-Type from
// `name` (or from the first bytes), Range. Every method gets the file; HEAD gets the head only.
file_plan file_reply(const file_request& request, const opened_file& f, std::string_view name)
{
    const auto size = static_cast<std::uint64_t>(f.st.st_size);
    const auto mtime = usable_mtime(f.st.st_mtim);
    auto plan = last_modified(mtime);

    const auto pre = check_preconditions(request.method, request.fields, mtime);
    if (pre.outcome == precondition_outcome::not_modified) {
        not_modified(plan);
        return plan;
    }
    if (pre.outcome == precondition_outcome::failed) {
        plan.status = 412;
        return plan;
    }

    std::string_view type;
    if (auto known = default_content_types().lookup(name)) {
        type = *known;
    } else {
        type = sniff_file(f.fd.get());
    }

    range_request ranges;
    if (auto value = request.fields.get("Range"); value && !value->empty() && pre.range_allowed) {
        ranges = parse_range(*value, size);
    }
    const bool head = request.method == "HEAD";
    // Each name below comes once, after Last-Modified alone: added, not looked up.
    auto& h = plan.fields;
    switch (ranges.outcome) {
    case range_outcome::invalid:
        return error(416, "invalid range");
    case range_outcome::no_overlap: {
        auto refused = error(416, "invalid range: failed to overlap");
        refused.fields.set("Content-Range", unsatisfied_content_range(size));
        return refused;
    }
    case range_outcome::whole:
        h.add("Content-Type", type);
        h.add("Accept-Ranges", "bytes");
        h.add("Content-Length", std::to_string(size));
        if (!head && size > 0) {
            plan.body = body_source::file;
            plan.range = {0, size};
        }
        break;
    case range_outcome::partial:
        plan.status = 206;
        if (ranges.ranges.size() == 1) {
            const auto& r = ranges.ranges.front();
            h.add("Content-Type", type);
            h.add("Content-Range", content_range(r, size));
            h.add("Accept-Ranges", "bytes");
            h.add("Content-Length", std::to_string(r.length));
            if (!head) {
                plan.body = body_source::file;
                plan.range = r;
            }
            break;
        }
        const auto& body =
            plan.multipart.emplace(std::move(ranges.ranges), size, type, random_boundary());
        h.add("Content-Type", body.content_type());
        h.add("Accept-Ranges", "bytes");
        h.add("Content-Length", std::to_string(body.content_length()));
        if (!head) {
            plan.body = body_source::multipart;
        }
        break;
    }
    plan.fd = f.fd.get();
    return plan;
}

// The listing of the open directory `dir`, whose only condition is If-Modified-Since.
file_plan listing_reply(const file_request& request, const opened_file& dir)
{
    const auto mtime = usable_mtime(dir.st.st_mtim);
    auto plan = last_modified(mtime);
    if (listing_not_modified(request.method, request.fields, mtime)) {
        not_modified(plan);
        return plan;
    }
    plan.body = body_source::listing;
    plan.fd = dir.fd.get();
    plan.size = static_cast<std::uint64_t>(dir.st.st_size);
    return plan;
}

// What the path names, decided before anything is opened: the reply, or nothing and `path` set to
// the file to open. For one file `path` is the source's location itself; below a tree it views
// `joined`.
std::optional<file_plan> locate(const file_request& request, const file_source& source,
                                std::string& joined, std::string_view& path)
{
    if (source.what == file_source::kind::one_file) {
        if (os::has_dot_dot_element(request.path)) {
            return error(400, "invalid URL path");
        }
    }
    // Served at the directory's own URL instead.
    if (request.path.ends_with("/index.html")) {
        return local_redirect(request, "./");
    }
    if (source.what == file_source::kind::one_file) {
        path = source.location;
        return std::nullopt;
    }
    const auto relative = tree_relative_path(http::clean_path(request.path));
    if (!relative) {
        return failure(not_found);
    }
    joined = join_root(source.location, *relative);
    path = joined;
    return std::nullopt;
}

} // namespace

file_plan plan_file_reply(const file_request& request, const file_source& source,
                          opened_files opened)
{
    std::string joined;
    std::string_view path;
    if (auto decided = locate(request, source, joined, path)) {
        return std::move(*decided);
    }
    if (opened.empty()) {
        return source.what == file_source::kind::tree ? open_next(std::move(joined))
                                                      : open_given(path);
    }
    const auto& [file, failed] = *opened[0];
    if (failed) {
        return failure(*failed);
    }
    if (S_ISDIR(file.st.st_mode)) {
        // The canonical URL of a directory ends in "/"; then its index.html, else its listing.
        if (!request.path.ends_with('/')) {
            return local_redirect(request, std::string(last_element(request.path)) + "/");
        }
        if (opened.size() == 1) {
            return open_next(join_root(path, "index.html"));
        }
        const auto& [index, index_failed] = *opened[1];
        // Short of descriptors or memory, nobody knows whether an index.html would have stood in.
        if (index_failed && resource_failure(index.error)) {
            return failure(*index_failed);
        }
        // A directory that happens to be called index.html does not stand in for its parent.
        if (!index_failed && !S_ISDIR(index.st.st_mode)) {
            return file_reply(request, index, "index.html");
        }
        return listing_reply(request, file);
    }
    if (source.what == file_source::kind::tree && request.path.ends_with('/')) {
        const auto last = last_element(request.path);
        if (last == "/" || last == ".") {
            return error(500, "http: attempting to traverse a non-directory");
        }
        return local_redirect(request, "../" + std::string(last));
    }
    return file_reply(request, file, base_name(path));
}

} // namespace web::files
