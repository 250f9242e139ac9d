#include "web/server/file_reply.hpp"

#include "web/files/file_plan.hpp"
#include "web/server/listing_reply.hpp"
#include "web/server/open_file_cache.hpp"
#include "web/server/run_blocking.hpp"

#include <array>
#include <asio/this_coro.hpp>
#include <memory>
#include <string>

namespace web::server {

namespace {

// Opens `path` for a reply, or takes the file this loop opened for it earlier in the turn. A file
// found replaced underneath (the tree shared with another machine that replaced the name) is
// opened again on a blocking thread: the new attempts wait.
task<std::shared_ptr<const files::open_result>> open_path(std::string_view name,
                                                          open_file_cache& cache)
{
    if (auto kept = cache.find(name)) {
        co_return kept;
    }
    std::string path(name);
    const auto renames_before = open_file_cache::renames_so_far();
    auto opened = files::open_for_reply(path);
    if (files::replaced_underneath(opened.first)) {
        opened = co_await run_blocking([&path] { return files::reopen_replaced(path); });
    }
    auto shared = std::make_shared<const files::open_result>(std::move(opened));
    cache.keep(std::move(path), shared, renames_before);
    co_return shared;
}

// The files a reply is planned from, kept open until the reply is done. They may be shared with
// other requests of the turn; the plan reads them through pointers.
class planned_files {
public:
    [[nodiscard]] bool has_room() const noexcept { return count_ < owners_.size(); }

    /// Adds `file` after those added before (has_room() must be true).
    void add(std::shared_ptr<const files::open_result> file)
    {
        views_.at(count_) = file.get();
        owners_.at(count_) = std::move(file);
        ++count_;
    }

    [[nodiscard]] files::opened_files all() const noexcept
    {
        return std::span(views_).first(count_);
    }

private:
    std::array<const files::open_result*, 2> views_{};
    std::array<std::shared_ptr<const files::open_result>, 2> owners_;
    std::size_t count_ = 0;
};

task<void> carry_out(response& res, files::file_plan& plan, open_file_cache& cache)
{
    auto& h = res.header();
    for (const auto name : plan.dropped) {
        h.erase(name);
    }
    h.merge(std::move(plan.fields));
    switch (plan.body) {
    case files::body_source::none:
        res.set_status(plan.status);
        break;
    case files::body_source::message:
        co_await error_reply(res, plan.status, plan.message);
        break;
    case files::body_source::file: {
        res.set_status(plan.status);
        // A small file this loop has read in this turn goes out from memory.
        const auto bytes = cache.contents(plan.fd);
        if (bytes && plan.range.first + plan.range.length <= bytes.size) {
            co_await res.write(bytes.view().substr(plan.range.first, plan.range.length));
        } else {
            co_await res.send_file(plan.fd, plan.range.first, plan.range.length);
        }
        break;
    }
    case files::body_source::multipart: {
        res.set_status(plan.status);
        const auto& body = *plan.multipart;
        for (std::size_t i = 0; i < body.part_count() && !res.failed(); ++i) {
            co_await res.write(body.part_head(i));
            const auto& r = body.range(i);
            co_await res.send_file(plan.fd, r.first, r.length);
        }
        if (!res.failed()) {
            co_await res.write(body.tail());
        }
        break;
    }
    case files::body_source::listing:
        co_await send_listing_page(res, plan.fd, plan.size);
        break;
    }
}

// Opens what the plans ask for, in turn, and carries out the last one.
task<void> serve(response& res, files::file_request request, files::file_source source)
{
    auto& cache = open_file_cache::of((co_await asio::this_coro::executor).context());
    planned_files opened;
    auto plan = files::plan_file_reply(request, source, {});
    while (plan.open && opened.has_room()) {
        opened.add(co_await open_path(plan.open->path(), cache));
        plan = files::plan_file_reply(request, source, opened.all());
    }
    co_await carry_out(res, plan, cache);
}

files::file_request file_request_of(const request& req, std::string_view path)
{
    return {req.method(), req.headers(), req.raw_query(), path};
}

} // namespace

task<void> serve_file(response& res, const request& req, std::string_view relative_path)
{
    co_await serve(res, file_request_of(req, req.path()),
                   {files::file_source::kind::one_file, relative_path});
}

task<void> serve_tree(response& res, const request& req, std::string_view tree_path,
                      std::string_view root)
{
    co_await serve(res, file_request_of(req, tree_path), {files::file_source::kind::tree, root});
}

} // namespace web::server
