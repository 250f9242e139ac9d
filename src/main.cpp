// publicador: publish files for a host value, browse them under /uploads/.

#include "publishing/publishing.hpp"
#include "publishing/work_directory.hpp"
#include "service_routes.hpp"
#include "web/form/spill_registry.hpp"
#include "web/server/server.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace {

constexpr std::uint16_t port = 8080;

// Every client holds a descriptor, and an upload one or two more: the soft limit that service
// managers and shells start with (1,024) is reached by a thousand idle clients, after which no
// new client is accepted. The hard limit is what the operator allows; nothing here uses select(),
// so the soft one is raised to it. Should that fail, the program runs as before.
void raise_descriptor_limit() noexcept
{
    struct rlimit lim {};

    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

int main()
{
    // The receipt's local time: the zone is read once, before any thread runs.
    ::tzset();
    raise_descriptor_limit();
    web::form::remove_spill_files_on_stop();

    // Every publication would fail without it.
    if (const std::string why = publishing::check_work_directory(publishing::uploads_root);
        !why.empty()) {
        std::fprintf(stderr, "publicador: cannot use the store's working directory %s\n",
                     why.c_str());
        return 1;
    }

    // The server keeps a reference to the table: it lives as long as main.
    const web::server::route_table routes = publicador::service_routes();
    web::server::http_server server(routes, port);
    try {
        server.listen();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "publicador: cannot listen on port %u: %s\n", port,
                     e.code().message().c_str());
        return 1;
    }

    // What an earlier run of this or another instance left half-stored when it died; instances
    // that still run keep theirs.
    publishing::remove_stale_temporaries(publishing::uploads_root);

    // Written once the socket listens, so that it is a truthful readiness signal.
    std::fputs("Servidor escuchando en http://localhost:8080\n", stdout);
    std::fflush(stdout);

    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    const std::error_code failure = server.run(threads);
    std::fprintf(stderr, "publicador: accepting connections failed: %s\n",
                 failure.message().c_str());
    return 1;
}
