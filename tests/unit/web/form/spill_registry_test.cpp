#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/form/spill_file.hpp"
#include "web/form/spill_registry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// How many spill files `dir` holds.
std::size_t spill_files_in(const fs::path& dir)
{
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        n += e.path().filename().string().rfind("multipart-", 0) == 0 ? 1 : 0;
    }
    return n;
}

// Runs `body` in a child process; its wait status.
template <typename F>
int in_child(F body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// In a temporary directory of a short path, and of one far longer than a file name may be.
TEST(SpillRegistry, StopSignalRemovesSpillFilesThenTakesItsDefaultAction)
{
    for (int sig : {SIGTERM, SIGINT}) {
        for (const std::string& below :
             {std::string(), "/" + std::string(250, 'd') + "/" + std::string(250, 'e')}) {
            SCOPED_TRACE(testing::Message() << "signal " << sig << ", below " << below.size());
            test_support::temp_dir dir("registry-test");
            const fs::path spill_dir = dir.path().string() + below;
            fs::create_directories(spill_dir);
            int status = in_child([&] {
                web::form::remove_spill_files_on_stop();
                std::error_code ec;
                auto kept = web::form::spill_file::create(spill_dir.string(), ec);
                auto second = web::form::spill_file::create(spill_dir.string(), ec);
                auto removed = web::form::spill_file::create(spill_dir.string(), ec);
                if (!kept || !second || !removed) {
                    std::_Exit(3);
                }
                removed.reset(); // gone already: its slot is free again
                (void)kept->append("content");
                ::raise(sig);
                std::_Exit(4); // not reached
            });
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(spill_files_in(spill_dir), 0U);
        }
    }
}

TEST(SpillRegistry, IgnoredSignalStaysIgnored)
{
    test_support::temp_dir dir("registry-test");
    int status = in_child([&] {
        ::signal(SIGTERM, SIG_IGN);
        web::form::remove_spill_files_on_stop();
        std::error_code ec;
        auto kept = web::form::spill_file::create(dir.path().string(), ec);
        ::raise(SIGTERM);
        kept.release(); // leave the file: the signal changed nothing
        std::_Exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(spill_files_in(dir.path()), 1U);
}

// The built program, stopped by a signal while a large upload is being read.

TEST(SpillRegistry, ProgramStoppedMidUploadLeavesNoSpillFile)
{
    if (std::string why = test_support::enter_private_network(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    const std::string head_of_form = "--b\r\nContent-Disposition: form-data; name=\"contenido\"; "
                                     "filename=\"big.bin\"\r\n\r\n";
    const std::size_t declared = 200 * 1024 * 1024;
    const std::string chunk(1024 * 1024, 'z');
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        test_support::temp_dir dir("registry-test");
        fs::create_directory(dir.path() / "tmp");
        test_support::child_process p({.argv = {test_support::built().program.string()},
                                       .dir = dir.path(),
                                       .env = {{"TMPDIR", (dir.path() / "tmp").string()}}});
        ASSERT_EQ(p.read_out(banner.size(), 20000), banner);

        test_support::client upload(8080);
        upload.send("POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "multipart/form-data; boundary=b\r\nContent-Length: " +
                    std::to_string(declared) + "\r\n\r\n" + head_of_form);
        // Past the 32 MiB kept in memory: the content is in a spill file now.
        for (int i = 0; i < 40; ++i) {
            upload.send(chunk);
        }
        const fs::path tmp = dir.path() / "tmp";
        for (int waited = 0; waited < 20000 && spill_files_in(tmp) == 0; waited += 10) {
            ::usleep(10000);
        }
        ASSERT_EQ(spill_files_in(tmp), 1U);

        ASSERT_TRUE(p.signal(sig));
        ASSERT_EQ(p.wait_exit(60000), 128 + sig) << "ended by the signal";
        EXPECT_EQ(spill_files_in(tmp), 0U);
        EXPECT_EQ(p.read_out(1, 100), "") << "nothing after the banner";
        EXPECT_EQ(p.read_err(1, 100), "") << "nothing in the error log";
    }
}

} // namespace
