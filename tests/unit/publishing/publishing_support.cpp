#include "unit/publishing/publishing_support.hpp"

#include "publishing/publishing.hpp"
#include "publishing/work_directory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace publishing_test {

namespace fs = std::filesystem;

namespace {

// One umask for the whole program, set before any test: the store reads it once. 027 makes the
// stored mode (0640) differ from a spill file's own (0600) and from the usual umask's (0644).
class umask_environment : public testing::Environment {
public:
    void SetUp() override { ::umask(027); }
};

[[maybe_unused]] testing::Environment* const umask_set =
    testing::AddGlobalTestEnvironment(new umask_environment);

} // namespace

std::string multipart_body(const std::vector<part>& parts)
{
    std::string body;
    for (const part& p : parts) {
        body += "--" + std::string(boundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) {
            body += "; filename=\"" + *p.filename + "\"";
        }
        body += "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
    }
    body += "--" + std::string(boundary) + "--\r\n";
    return body;
}

std::string multipart_type()
{
    return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string http_request(std::string_view method, std::string_view target,
                         std::string_view content_type, std::string_view body)
{
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!content_type.empty()) {
        r += "Content-Type: " + std::string(content_type) + "\r\n";
    }
    if (!body.empty() || !content_type.empty()) {
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    r += "\r\n";
    r += body;
    return r;
}

sandbox::sandbox()
{
    std::string tmpl = (fs::temp_directory_path() / "publicar-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directory(tmp());
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    if (const char* t = std::getenv("TMPDIR")) {
        old_tmpdir_ = t;
    }
    ::setenv("TMPDIR", tmp().c_str(), 1);
}

sandbox::~sandbox()
{
    fs::current_path(old_cwd_);
    if (old_tmpdir_) {
        ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void sandbox::reset() const
{
    std::error_code ec;
    fs::remove_all(uploads(), ec);
    for (const auto& e : fs::directory_iterator(tmp())) {
        fs::remove_all(e.path(), ec);
    }
}

namespace {

// Echoes the request body as the host value of a receipt.
web::server::task<void> recibo_route(web::server::response& res, web::server::request& req)
{
    std::string host;
    char buf[4096];
    while (std::size_t n = co_await req.read_body(buf)) {
        host.append(buf, n);
    }
    co_await publishing::enviarRecibo(res, host);
}

web::server::task<void> nothing(web::server::response&, web::server::request&)
{
    co_return;
}

} // namespace

web::server::route_table publishing_routes()
{
    web::server::route_table routes;
    routes.add("/", nothing);
    routes.add("/crear", publishing::solicitaciónHnandler);
    routes.add("/publicar", publishing::publicarHandler);
    routes.add("/eliminar", publishing::eliminarHandler);
    routes.add("/recibo", recibo_route);
    return routes;
}

std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

bool becomes_empty(const fs::path& path)
{
    for (int i = 0; i < 300; ++i) {
        if (list_dir(path).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> stored_names(const fs::path& path)
{
    std::vector<std::string> names = list_dir(path);
    std::erase(names, std::string(publishing::inner_work_directory_name));
    return names;
}

std::vector<std::string> temporaries(const fs::path& uploads)
{
    // Beside the tree, or inside it where the tree is a file system of its own.
    std::vector<std::string> names =
        list_dir(uploads.parent_path() / publishing::work_directory_name);
    for (auto& name : list_dir(uploads / publishing::inner_work_directory_name)) {
        names.push_back(std::move(name));
    }
    std::erase_if(names, [](const std::string& n) { return n.ends_with(".lock"); });
    return names;
}

} // namespace publishing_test
