#include "publishing/publishing.hpp"
#include "web/server/form_reading.hpp"

namespace publishing {

task<void> solicitaciónHnandler(response& res, request& req)
{
    // Only a POST is looked at, and the method is compared exactly: "post" is another method.
    if (req.method() != "POST") {
        co_return;
    }
    web::form::multipart_limits limits;
    limits.file_memory = form_memory_limit;
    web::server::form_fields fields =
        co_await web::server::read_form_fields(req, std::move(limits));
    if (const std::string* host = fields.value("host"); host != nullptr && !host->empty()) {
        co_return;
    }
    co_await web::server::redirect_reply(res, req.method(), req.path(), "/", 303);
}

} // namespace publishing
