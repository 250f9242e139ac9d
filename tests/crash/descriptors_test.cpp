// The real program started with 64 descriptors, all of them taken by idle connections: the page
// and the stored files still exist, so the reply is 500, never 404; once connections go, the
// same requests are served again.

#include "crash/crash_support.hpp"
#include "support/build_paths.hpp"
#include "support/namespaces.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace crash_test;

TEST(descriptors, ShortageAnswers500ThenPasses)
{
    if (const std::string why = test_support::enter_private_network(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    char tmpl[] = "/tmp/descriptors_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "templates");
    fs::create_directories(dir / "uploads" / "h");
    fs::copy_file(test_support::built().source_dir / "templates" / "interfaz_principal.html",
                  dir / "templates" / "interfaz_principal.html");
    std::ofstream(dir / "uploads" / "h" / "a.txt") << "stored";

    launch how;
    how.dir = dir;
    how.preload_shim = false;
    how.max_descriptors = 64;
    {
        server_process server(how);
        ASSERT_TRUE(server.ready()) << server.error_log();
        test_support::client first(8080);
        const auto ask = [&](const std::string& target) {
            first.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            return first.read_reply();
        };
        // Every kind of reply once beforehand: the sanitizers need descriptors of their own the
        // first time they check a type.
        ASSERT_EQ(ask("/").status, 200);
        ASSERT_EQ(ask("/uploads/h/none").status, 404);
        ASSERT_EQ(ask("/uploads/h/").status, 200);
        ASSERT_EQ(ask("/eliminar").status, 200); // opens nothing: the files before are closed

        // More connections than the program has descriptors: it takes what it can, the rest
        // wait in the queue of the listening socket.
        std::vector<std::unique_ptr<test_support::client>> idle;
        for (int i = 0; i < 100; ++i) {
            idle.push_back(std::make_unique<test_support::client>(8080));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const char* target : {"/", "/uploads/h/a.txt", "/uploads/h/"}) {
            SCOPED_TRACE(target);
            const auto r = ask(target);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "500 Internal Server Error\n");
        }

        idle.clear();
        int status = 0;
        for (int i = 0; i < 100 && status != 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = ask("/uploads/h/a.txt").status;
        }
        EXPECT_EQ(status, 200);
        EXPECT_EQ(ask("/").status, 200);
    }
    fs::remove_all(dir);
}

} // namespace
