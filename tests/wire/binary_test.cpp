// The built program on port 8080: its banner, one request, and a second copy refused. The test
// runs in a network namespace of its own, so the machine's port 8080 is never touched.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/namespaces.hpp"
#include "support/test_server.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(binary, banner_request_and_second_copy)
{
    // An empty reason means the namespace was entered; any other text skips the test rather than
    // failing it.
    if (const std::string why = test_support::enter_private_network(); !why.empty()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    // The process id in the name keeps concurrent runs from sharing one working directory.
    const fs::path dir =
        fs::temp_directory_path() / ("publicador-wire-" + std::to_string(::getpid()));
    fs::create_directories(dir / "templates");
    // The program runs with dir as its working directory, so the template must sit under templates
    // there; overwrite_existing replaces a copy left by a run with the same id.
    fs::copy_file(test_support::built().source_dir / "templates" / "interfaz_principal.html",
                  dir / "templates" / "interfaz_principal.html",
                  fs::copy_options::overwrite_existing);

    const test_support::child_options run{.argv = {test_support::built().program.string()},
                                          .dir = dir};
    test_support::child_process first(run);
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    // Reading the exact banner first means the listener is up before any request is sent.
    ASSERT_EQ(first.read_out(banner.size(), 20000), banner) << first.read_err(4096, 1000);

    const auto rep = test_support::exchange(8080, "GET /crear HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(rep.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(rep.get("Content-Length"), "0");

    // The first copy still holds port 8080 here.
    test_support::child_process second(run);
    EXPECT_EQ(second.wait_exit(20000), 1);
    EXPECT_EQ(second.read_out(1, 100), "");
    // The refusal must mention the port on stderr.
    EXPECT_NE(second.read_err(1000, 100).find("8080"), std::string::npos);

    fs::remove_all(dir);
}

} // namespace
