#include "web/server/file_reply.hpp"

#include "web/files/file_plan.hpp"
#include "web/server/listing_reply.hpp"
#include "web/server/run_blocking.hpp"

#include <array>
#include <string>

namespace web::server {

namespace {

// Opens `path` for a reply. A file found replaced underneath (the tree shared with another
// machine that replaced the name) is opened again on a blocking thread: the new attempts wait.
task<files::open_result> open_path(std::string path)
{
    auto opened = files::open_for_reply(path);
    if (files::replaced_underneath(opened.first)) {
        opened = co_await run_blocking([&path] { return files::reopen_replaced(path); });
    }
    co_return opened;
}

task<void> carry_out(response& res, const files::file_plan& plan)
{
    auto& h = res.header();
    for (const auto name : plan.dropped) {
        h.erase(name);
    }
    for (const auto& field : plan.fields.fields()) {
        h.set(field.name, field.value);
    }
    switch (plan.body) {
    case files::body_source::none:
        res.set_status(plan.status);
        break;
    case files::body_source::message:
        co_await error_reply(res, plan.status, plan.message);
        break;
    case files::body_source::file:
        res.set_status(plan.status);
        co_await res.send_file(plan.fd, plan.range.first, plan.range.length);
        break;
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
    std::array<files::open_result, 2> opened;
    std::size_t count = 0;
    auto plan = files::plan_file_reply(request, source, {});
    while (plan.open && count < opened.size()) {
        opened.at(count) = co_await open_path(std::move(*plan.open));
        ++count;
        plan = files::plan_file_reply(request, source, std::span(opened).first(count));
    }
    co_await carry_out(res, plan);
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
