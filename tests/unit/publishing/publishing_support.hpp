#pragma once

// Helpers of the publishing tests: multipart bodies, raw requests, a working directory of the
// tests' own, and the server with the publishing routes.

#include "support/temp_dir.hpp"
#include "web/server/server.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publishing_test {

/// One part of a multipart/form-data body.
struct part {
    std::string name;
    std::optional<std::string> filename; ///< a file part when set
    std::string content;
    std::string headers{}; ///< extra header lines, each ending in CRLF
};

inline constexpr std::string_view boundary = "frontera";

/// A multipart/form-data body of `parts`, with the boundary above.
std::string multipart_body(const std::vector<part>& parts);

/// "multipart/form-data; boundary=frontera".
std::string multipart_type();

/// A raw HTTP/1.1 request with Host, Content-Length (when there is a body or a content type),
/// Content-Type (when not empty) and Connection: close.
std::string http_request(std::string_view method, std::string_view target,
                         std::string_view content_type, std::string_view body);

/// Makes a fresh directory the working directory, with TMPDIR pointing at its "tmp"; the old
/// working directory comes back and the directory goes when destroyed.
class sandbox {
public:
    sandbox();
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    /// Empties "uploads" and "tmp".
    void reset() const;

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    [[nodiscard]] std::filesystem::path tmp() const { return root_ / "tmp"; }

    [[nodiscard]] std::filesystem::path uploads() const { return root_ / "uploads"; }

private:
    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    std::optional<std::string> old_tmpdir_;
};

/// "/publicar", "/crear", "/eliminar", and "/recibo", which answers with enviarRecibo for the
/// request body as the host value.
web::server::route_table publishing_routes();

/// The content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// True once `path` is empty or missing, waiting up to a few seconds: the server lets go of a
/// request's temporary files just after the reply has gone out.
bool becomes_empty(const std::filesystem::path& path);

using test_support::list_dir;

/// The sorted names in a directory of the uploads tree, the store's working directory left out.
std::vector<std::string> stored_names(const std::filesystem::path& path);

/// What the store's working directory below `uploads` holds besides lock files: the temporary
/// files of publications in progress, or left by a crash.
std::vector<std::string> temporaries(const std::filesystem::path& uploads);

} // namespace publishing_test
