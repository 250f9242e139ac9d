#pragma once

// A throw-away working directory with the service's routes served in-process: the handlers
// resolve "templates/..." and "uploads" against the working directory, so every test gets
// a fresh one.

#include "service_routes.hpp"
#include "support/test_server.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace static_tests {

namespace fs = std::filesystem;

/// Sun, 06 Nov 1994 08:49:37 GMT: the time of every fixture file.
inline constexpr std::time_t fixture_time = 784111777;
inline constexpr const char* fixture_date = "Sun, 06 Nov 1994 08:49:37 GMT";

/// 100 bytes whose blocks of ten name their own offset: "X000XXXXXXX010XXXXXX...".
inline std::string labelled_100()
{
    std::string s;
    for (int i = 0; i < 100; i += 10) {
        char block[24]; // room for any int: g++ at -O1 cannot see that i stays below 100
        std::snprintf(block, sizeof block, "X%03dXXXXXX", i);
        s += block;
    }
    return s;
}

inline void set_mtime(const fs::path& p, std::time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline void write_file(const fs::path& p, std::string_view content)
{
    if (p.has_parent_path()) {
        fs::create_directories(p.parent_path());
    }
    std::ofstream(p, std::ios::binary) << content;
    set_mtime(p, fixture_time);
}

/// While it lives, the process has `spare` descriptors left: the soft limit is lowered to a few
/// above what is open and the rest is taken by copies of standard input.
class descriptor_shortage {
public:
    explicit descriptor_shortage(std::size_t spare = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = ::dup(0);
        ::close(highest);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            held_.push_back(fd);
        }
        exhausted_ = errno == EMFILE && held_.size() >= spare;
        for (; spare > 0 && !held_.empty(); --spare) {
            ::close(held_.back());
            held_.pop_back();
        }
    }

    ~descriptor_shortage()
    {
        for (const int fd : held_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

    descriptor_shortage(const descriptor_shortage&) = delete;
    descriptor_shortage& operator=(const descriptor_shortage&) = delete;

    /// True when the process ran out of descriptors before the spare ones were given back.
    [[nodiscard]] bool exhausted() const noexcept { return exhausted_; }

private:
    rlimit old_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

class site : public testing::Test {
protected:
    void SetUp() override
    {
        char buf[PATH_MAX];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        char tmpl[] = "/tmp/static_tests_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }

    void TearDown() override
    {
        server_.reset();
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    /// Sends `request` on a new connection and reads the reply (the server starts on first use).
    test_support::reply ask(const std::string& request, bool head = false)
    {
        if (!server_) {
            server_ = std::make_unique<test_support::running_server>(publicador::service_routes());
        }
        return test_support::exchange(server_->port(), request, head);
    }

    /// A connection to the server (started on first use), for requests that must not need a new
    /// one.
    std::unique_ptr<test_support::client> connect()
    {
        if (!server_) {
            server_ = std::make_unique<test_support::running_server>(publicador::service_routes());
        }
        return std::make_unique<test_support::client>(server_->port());
    }

    test_support::reply get(const std::string& target, const std::string& extra = "",
                            const std::string& method = "GET")
    {
        return ask(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n",
                   method == "HEAD");
    }

    fs::path dir_;

private:
    fs::path old_cwd_;
    std::unique_ptr<test_support::running_server> server_;
};

} // namespace static_tests
