#include "web/server/file_reply.hpp"

#include "web/files/byte_range.hpp"
#include "web/files/content_type.hpp"
#include "web/files/preconditions.hpp"
#include "web/files/sniff.hpp"
#include "web/http/chars.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"
#include "web/http/http_date.hpp"
#include "web/server/listing_reply.hpp"
#include "web/server/run_blocking.hpp"
#include "web/server/server.hpp"

#include <optional>
#include <string>

namespace web::server {

namespace {

bool has_dot_dot_element(std::string_view path) noexcept
{
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The file's own name, which decides its content type.
std::string_view base_name(std::string_view path) noexcept
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void set_last_modified(response& res, std::optional<std::time_t> mtime)
{
    if (mtime) {
        http::http_date_text date;
        http::format_http_date(*mtime, date);
        res.header().set("Last-Modified", std::string_view(date.data(), date.size()));
    }
}

void not_modified(response& res)
{
    auto& h = res.header();
    h.erase("Content-Type");
    h.erase("Content-Length");
    h.erase("Content-Encoding");
    res.write_header(304);
}

task<void> send_listing(response& res, const request& req, int fd, const struct stat& st)
{
    const auto mtime = files::usable_mtime(st.st_mtim);
    set_last_modified(res, mtime);
    if (files::listing_not_modified(req.method(), req.headers(), mtime)) {
        not_modified(res);
        co_return;
    }
    co_await send_listing_page(res, fd, static_cast<std::uint64_t>(st.st_size));
}

// Opens `path` for a reply. A file found replaced underneath (the tree shared with another
// machine that replaced the name) is opened again on a blocking thread: the new attempts wait.
task<std::pair<files::opened_file, std::optional<files::open_failure>>> open_path(std::string path)
{
    auto opened = files::open_for_reply(path);
    if (files::replaced_underneath(opened.first)) {
        opened = co_await run_blocking([&path] { return files::reopen_replaced(path); });
    }
    co_return opened;
}

// A directory reached at `url_path`: the canonical URL ends in "/"; then its index.html, else its
// listing. `dir_path` is where it was opened.
task<void> serve_directory(response& res, const request& req, files::opened_file dir,
                           std::string_view dir_path, std::string_view url_path)
{
    if (!url_path.ends_with('/')) {
        co_await local_redirect(res, req, std::string(files::last_element(url_path)) + "/");
        co_return;
    }
    auto [index, failed] = co_await open_path(files::join_root(dir_path, "index.html"));
    // Short of descriptors or memory, nobody knows whether an index.html would have stood in.
    if (failed && files::resource_failure(index.error)) {
        co_await open_failure_reply(res, *failed);
        co_return;
    }
    // A directory that happens to be called index.html does not stand in for its parent.
    if (!failed && !S_ISDIR(index.st.st_mode)) {
        co_await send_file_reply(res, req, index.fd.get(), "index.html", index.st.st_mtim,
                                 static_cast<std::uint64_t>(index.st.st_size));
        co_return;
    }
    co_await send_listing(res, req, dir.fd.get(), dir.st);
}

} // namespace

task<void> file_error_reply(response& res, int status, std::string_view message)
{
    auto& h = res.header();
    h.erase("Cache-Control");
    h.erase("Content-Encoding");
    h.erase("Etag");
    h.erase("Last-Modified");
    co_await error_reply(res, status, message);
}

task<void> local_redirect(response& res, const request& req, std::string_view target)
{
    // The target is sent as it stands, but a control byte from a decoded path must not be able
    // to end the header line.
    std::string location;
    location.reserve(target.size() + 1 + req.raw_query().size());
    http::append_percent_encoded(location, target, http::chars::byte_class::not_ctl);
    if (!req.raw_query().empty()) {
        location += '?';
        location += req.raw_query();
    }
    res.header().set("Location", location);
    res.write_header(301);
    co_return;
}

task<void> open_failure_reply(response& res, files::open_failure failure)
{
    co_await file_error_reply(res, failure.status, failure.message);
}

task<void> send_file_reply(response& res, const request& req, int fd, std::string_view name,
                           const std::timespec& mtime_ts, std::uint64_t size)
{
    auto& h = res.header();
    const auto mtime = files::usable_mtime(mtime_ts);
    set_last_modified(res, mtime);

    const auto pre = files::check_preconditions(req.method(), req.headers(), mtime);
    if (pre.outcome == files::precondition_outcome::not_modified) {
        not_modified(res);
        co_return;
    }
    if (pre.outcome == files::precondition_outcome::failed) {
        res.write_header(412);
        co_return;
    }

    std::string_view type;
    if (auto known = files::default_content_types().lookup(name)) {
        type = *known;
    } else {
        type = files::sniff_file(fd);
    }

    files::range_request ranges;
    if (auto value = req.headers().get("Range"); value && !value->empty() && pre.range_allowed) {
        ranges = files::parse_range(*value, size);
    }
    const bool head = req.method() == "HEAD";
    switch (ranges.outcome) {
    case files::range_outcome::invalid:
        co_await file_error_reply(res, 416, "invalid range");
        co_return;
    case files::range_outcome::no_overlap:
        h.set("Content-Range", files::unsatisfied_content_range(size));
        co_await file_error_reply(res, 416, "invalid range: failed to overlap");
        co_return;
    case files::range_outcome::whole:
        h.set("Content-Type", type);
        h.set("Accept-Ranges", "bytes");
        h.set("Content-Length", std::to_string(size));
        res.write_header(200);
        if (!head && size > 0) {
            co_await res.send_file(fd, 0, size);
        }
        co_return;
    case files::range_outcome::partial:
        break;
    }

    if (ranges.ranges.size() == 1) {
        const auto& r = ranges.ranges.front();
        h.set("Content-Type", type);
        h.set("Content-Range", files::content_range(r, size));
        h.set("Accept-Ranges", "bytes");
        h.set("Content-Length", std::to_string(r.length));
        res.write_header(206);
        if (!head) {
            co_await res.send_file(fd, r.first, r.length);
        }
        co_return;
    }

    const files::multipart_body body(ranges.ranges, size, type, files::random_boundary());
    h.set("Content-Type", body.content_type());
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", std::to_string(body.content_length()));
    res.write_header(206);
    if (head) {
        co_return;
    }
    for (std::size_t i = 0; i < body.part_count() && !res.failed(); ++i) {
        co_await res.write(body.part_head(i));
        const auto& r = body.range(i);
        co_await res.send_file(fd, r.first, r.length);
    }
    if (!res.failed()) {
        co_await res.write(body.tail());
    }
}

task<void> serve_file(response& res, const request& req, std::string_view relative_path)
{
    if (has_dot_dot_element(req.path())) {
        co_await file_error_reply(res, 400, "invalid URL path");
        co_return;
    }
    if (req.path().ends_with("/index.html")) {
        co_await local_redirect(res, req, "./");
        co_return;
    }
    const std::string path(relative_path);
    auto [file, failed] = co_await open_path(path);
    if (failed) {
        co_await open_failure_reply(res, *failed);
        co_return;
    }
    if (S_ISDIR(file.st.st_mode)) {
        co_await serve_directory(res, req, std::move(file), path, req.path());
        co_return;
    }
    co_await send_file_reply(res, req, file.fd.get(), base_name(path), file.st.st_mtim,
                             static_cast<std::uint64_t>(file.st.st_size));
}

task<void> serve_tree(response& res, const request& req, std::string_view root)
{
    std::string tree_path = req.path();
    if (!tree_path.starts_with('/')) {
        tree_path.insert(0, 1, '/');
    }
    // Served at the directory's own URL instead; decided before anything is opened.
    if (tree_path.ends_with("/index.html")) {
        co_await local_redirect(res, req, "./");
        co_return;
    }
    const std::string cleaned = http::clean_path(tree_path);
    const auto relative = files::tree_relative_path(cleaned);
    if (!relative) {
        co_await open_failure_reply(res, files::not_found);
        co_return;
    }
    const std::string path = files::join_root(root, *relative);
    auto [file, failed] = co_await open_path(path);
    if (failed) {
        co_await open_failure_reply(res, *failed);
        co_return;
    }

    if (S_ISDIR(file.st.st_mode)) {
        co_await serve_directory(res, req, std::move(file), path, tree_path);
        co_return;
    }
    if (tree_path.ends_with('/')) {
        const auto last = files::last_element(tree_path);
        if (last == "/" || last == ".") {
            co_await file_error_reply(res, 500, "http: attempting to traverse a non-directory");
        } else {
            co_await local_redirect(res, req, "../" + std::string(last));
        }
        co_return;
    }
    co_await send_file_reply(res, req, file.fd.get(), base_name(path), file.st.st_mtim,
                             static_cast<std::uint64_t>(file.st.st_size));
}

} // namespace web::server
