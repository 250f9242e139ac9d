/*
 * Builds the child's command line and environment from a `launch`, runs the program through
 * `server_process`, and gives the tests their requests over the fixed port. `publish_request`
 * assembles one multipart body with a single file part named "contenido" and sizes its
 * Content-Length from that body; `publish` and `get` send one request each on a new connection.
 * `links` and `pattern` are pure helpers for checking listings and content.
 */
#include "crash/crash_support.hpp"

#include "support/build_paths.hpp"
#include "support/namespaces.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace crash_test {

namespace {

// Must match the port in the banner that `ready` expects.
constexpr std::uint16_t port = 8080;
constexpr std::string_view boundary = "limite-de-prueba";

// The child's command line and environment for `how`.
test_support::child_options options_for(const launch& how)
{
    test_support::child_options o;
    o.dir = how.dir;
    o.env = how.env;
    o.error_file = how.dir / "server-stderr.log";
    o.max_descriptors = how.max_descriptors;
    if (how.preload_shim) {
        // Set in `o.env` after the caller's entries are copied, so it replaces any LD_PRELOAD
        // given in `how.env`.
        o.env["LD_PRELOAD"] = test_support::built().stop_shim.string();
        // The shim comes before the sanitizer runtime in the list of libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Appends to the test's own ASAN_OPTIONS; when that is unset the value starts with a
        // colon.
        o.env["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    const std::string program = test_support::built().program.string();
    if (how.own_network) {
        // In the new network namespace only loopback exists and it starts down, so sh raises it
        // and then execs "$0", which is `program`, the first argument after the script.
        o.argv = {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                  program};
    } else {
        o.argv = {program};
    }
    return o;
}

} // namespace

server_process::server_process(const launch& how)
    : error_file_(how.dir / "server-stderr.log"), process_(options_for(how))
{
}

bool server_process::ready(int ms)
{
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    // Reads exactly the banner's length within `ms`; any other first output, or too little, counts
    // as not ready.
    return process_.read_out(banner.size(), ms) == banner;
}

bool server_process::stopped(int ms)
{
    return process_.wait_stopped(ms);
}

void server_process::resume()
{
    process_.signal(SIGCONT);
}

void server_process::kill()
{
    process_.kill();
}

std::string server_process::error_log() const
{
    std::ifstream in(error_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string enter_namespaces()
{
    std::string why = test_support::enter_private_network();
    // Mount namespaces are entered only when the network one succeeded; the first non-empty reason
    // is returned.
    return why.empty() ? test_support::enter_private_mounts() : why;
}

fs::path make_site(const fs::path& base)
{
    const fs::path site = base / "site";
    fs::create_directories(site / "templates");
    fs::create_directories(site / "uploads");
    fs::create_directories(base / "tmp");
    fs::copy_file(test_support::built().source_dir / "templates" / "interfaz_principal.html",
                  site / "templates" / "interfaz_principal.html");
    return site;
}

std::string publish_request(std::string_view host, std::string_view name, std::string_view content)
{
    std::string body = "--" + std::string(boundary) +
                       "\r\nContent-Disposition: form-data; name=\"contenido\"; filename=\"" +
                       std::string(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n--" + std::string(boundary) + "--\r\n";
    return "POST /publicar?host=" + std::string(host) +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(boundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

test_support::reply publish(std::string_view host, std::string_view name, std::string_view content)
{
    return test_support::exchange(port, publish_request(host, name, content));
}

test_support::reply get(std::string_view target)
{
    return test_support::exchange(port, "GET " + std::string(target) +
                                            " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::vector<std::string> links(const std::string& listing)
{
    std::vector<std::string> out;
    const std::string open = "<a href=\"";
    for (auto at = listing.find(open); at != std::string::npos; at = listing.find(open, at)) {
        at += open.size();
        // With no closing quote, `end` is npos and the link runs to the end of the listing.
        const auto end = listing.find('"', at);
        out.push_back(listing.substr(at, end - at));
    }
    return out;
}

std::string pattern(std::size_t size, char seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i*7 term alone repeats every 256 bytes; i/4093 adds 1 more at i = 4093, so bytes 256
        // apart still differ further on.
        s[i] = static_cast<char>(seed + i * 7 + i / 4093);
    }
    return s;
}

} // namespace crash_test
