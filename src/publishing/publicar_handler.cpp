#include "publishing/publishing.hpp"
#include "publishing/store.hpp"
#include "web/os/path_element.hpp"
#include "web/server/form_reading.hpp"
#include "web/server/run_blocking.hpp"

#include <algorithm>

namespace publishing {

bool valid_host_folder(std::string_view host) noexcept
{
    if (host.empty()) {
        return true;
    }
    return std::ranges::none_of(host, web::os::is_path_separator) &&
           !web::os::is_dot_element(host) && !(host.size() >= 2 && host[1] == ':');
}

task<void> publicarHandler(response& res, request& req)
{
    web::server::form_fields form;
    web::form::multipart_limits limits;
    limits.file_memory = form_memory_limit;
    if (co_await web::server::read_multipart_form(req, std::move(limits), form) !=
        web::form::form_error::none) {
        co_await web::server::error_reply(res, 400, "Error al parsear el formulario");
        co_return;
    }
    const std::string* found = form.value("host");
    const std::string host = found != nullptr ? *found : std::string();

    const web::form::file_part* part = form.multipart.first_file("contenido");
    if (part == nullptr) {
        co_await web::server::error_reply(res, 400, "Archivo no recibido");
        co_return;
    }
    if (!valid_host_folder(host)) {
        co_await web::server::error_reply(
            res, 400, "Valor de host no válido: debe ser un solo nombre de carpeta, sin / ni \\");
        co_return;
    }
    // Storing waits on the disk (its flushes): on a blocking thread, while this connection's loop
    // serves the others. The form stays this request's and nothing else touches it meanwhile.
    // The directory's flush, shared with the publications renamed there together, is awaited
    // here, holding no thread.
    const started_publication started = co_await web::server::run_blocking(
        [&] { return start_publication(uploads_root, host, part->file_name, *part); });
    if (started.result != store_result::stored || !co_await started.durable->awaited()) {
        co_await web::server::error_reply(res, 500, "Error al guardar archivo");
        co_return;
    }
    co_await enviarRecibo(res, host);
}

} // namespace publishing
