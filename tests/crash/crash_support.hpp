#pragma once

// The real program as a child process in a tree of the test's own, and what the crash tests ask
// of it over port 8080 (each test runs in a network namespace of its own).

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace crash_test {

namespace fs = std::filesystem;

/// How the program is started.
struct launch {
    fs::path dir;                           ///< working directory
    std::map<std::string, std::string> env; ///< set on top of the test's environment
    bool preload_shim = true;               ///< load the stop shim
    bool own_network = false;               ///< in a network namespace of its own
    int max_descriptors = 0;                ///< RLIMIT_NOFILE when not 0
};

/// The program running as a child; killed (SIGKILL) when destroyed.
class server_process {
public:
    explicit server_process(const launch& how);
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    /// True once the banner line was written (the program listens and has cleaned up).
    [[nodiscard]] bool ready(int ms = 60000);

    /// True once the process stopped (the shim stopped it), waiting up to `ms`.
    [[nodiscard]] bool stopped(int ms = 60000);

    /// Lets a stopped process go on.
    void resume();

    /// SIGKILL, and waits for the end.
    void kill();

    /// What it wrote to standard error so far.
    [[nodiscard]] std::string error_log() const;

    [[nodiscard]] pid_t pid() const noexcept { return process_.pid(); }

private:
    fs::path error_file_;
    test_support::child_process process_;
};

/// Moves the test into network and mount namespaces of its own (call it before any thread
/// starts); why not, else empty, for GTEST_SKIP.
std::string enter_namespaces();

/// Makes the program's tree in `base`: `base`/site with the main page and an empty uploads/, and
/// `base`/tmp for its spill files. Returns `base`/site.
fs::path make_site(const fs::path& base);

/// A multipart/form-data POST of `content` as the file `name` to /publicar?host=`host`.
std::string publish_request(std::string_view host, std::string_view name, std::string_view content);

/// Sends publish_request() on a new connection and reads the reply.
test_support::reply publish(std::string_view host, std::string_view name, std::string_view content);

/// GET `target` on a new connection.
test_support::reply get(std::string_view target);

/// The link targets of a directory listing, in its order.
std::vector<std::string> links(const std::string& listing);

using test_support::list_dir;

/// `size` bytes of a pattern that shows a shifted or mixed copy, starting from `seed`.
std::string pattern(std::size_t size, char seed);

} // namespace crash_test
