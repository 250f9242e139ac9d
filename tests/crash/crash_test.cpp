// The real program killed (SIGKILL) while a publication is on its way, then started again over
// the same tree: earlier files keep their content, and nothing temporary is listed or left. Each
// runs over a file system with O_TMPFILE (tmpfs) and over one without it (a FUSE mount), in
// mount and network namespaces of the test's own.

#include "crash/crash_support.hpp"
#include "publishing/work_directory.hpp"
#include "support/fuse_mount.hpp"
#include "support/namespaces.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace crash_test;

enum class tree_kind {
    tmpfs, // O_TMPFILE; the spill files on the same file system (linked into place)
    fuse,  // no O_TMPFILE; the spill files on another file system (copied)
};

std::string kind_name(const testing::TestParamInfo<tree_kind>& info)
{
    return info.param == tree_kind::tmpfs ? "tmpfs" : "fuse";
}

void PrintTo(tree_kind kind, std::ostream* os)
{
    *os << (kind == tree_kind::tmpfs ? "tmpfs" : "fuse");
}

class crash : public testing::TestWithParam<tree_kind> {
protected:
    void SetUp() override
    {
        if (const std::string why = enter_namespaces(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        char tmpl[] = "/tmp/crash_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        if (GetParam() == tree_kind::tmpfs) {
            ASSERT_EQ(::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=512m"), 0);
            tmpfs_mounted_ = true;
        }
        site_ = make_site(base_);
        if (GetParam() == tree_kind::fuse) {
            fs::create_directories(base_ / "backing");
            fuse_ = std::make_unique<test_support::bindfs_mount>(base_ / "backing", uploads());
            if (!fuse_->error().empty()) {
                GTEST_SKIP() << fuse_->error();
            }
        }
    }

    void TearDown() override
    {
        fuse_.reset();
        if (tmpfs_mounted_) {
            ::umount2(base_.c_str(), MNT_DETACH);
        }
        if (!base_.empty()) {
            std::error_code ec;
            fs::remove_all(base_, ec);
        }
    }

    [[nodiscard]] fs::path uploads() const { return site_ / "uploads"; }

    // Beside the tree; inside it where the tree is a file system of its own (the FUSE mount).
    [[nodiscard]] fs::path work() const
    {
        return fuse_ ? uploads() / publishing::inner_work_directory_name
                     : site_ / publishing::work_directory_name;
    }

    // The program in this tree; `stop_at` and `skip` choose where the shim stops it.
    [[nodiscard]] launch how(const std::string& stop_at = "", int skip = 0) const
    {
        launch l;
        l.dir = site_;
        l.env["TMPDIR"] = (base_ / "tmp").string();
        if (!stop_at.empty()) {
            l.env["CRASH_STOP_AT"] = stop_at;
            l.env["CRASH_STOP_SKIP"] = std::to_string(skip);
        }
        return l;
    }

    // After a restart: the earlier file is served whole, the host's listing shows it alone,
    // the tree root shows the host (and, where the tree is a mount of its own, the store's working
    // directory, which is empty and which nobody can open through the server); a new publication
    // then goes through.
    void expect_recovered(const std::string& earlier, const std::string& next)
    {
        EXPECT_EQ(list_dir(work()), std::vector<std::string>{}) << "stale names removed at start";
        auto r = get("/uploads/h/");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(links(r.body), std::vector<std::string>{"a.bin"});
        r = get("/uploads/h/a.bin");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == earlier) << "earlier content intact";
        r = get("/uploads/");
        const std::vector<std::string> root =
            fuse_ ? std::vector<std::string>{".publicar%5Ctmp/", "h/"}
                  : std::vector<std::string>{"h/"};
        EXPECT_EQ(links(r.body), root);
        EXPECT_EQ(get("/uploads/.publicar%5Ctmp/").status, 404);

        r = publish("h", "a.bin", next);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(get("/uploads/h/a.bin").body == next);
        for (const auto& name : list_dir(work())) {
            EXPECT_TRUE(name.ends_with(".lock")) << name << " left behind";
        }
    }

    // Empties the tree for the next case.
    void reset_tree() const
    {
        for (const auto& name : list_dir(uploads())) {
            fs::remove_all(uploads() / name);
        }
        for (const auto& name : list_dir(base_ / "tmp")) {
            fs::remove_all(base_ / "tmp" / name);
        }
    }

    fs::path base_;
    fs::path site_;
    bool tmpfs_mounted_ = false;
    std::unique_ptr<test_support::bindfs_mount> fuse_;
};

// Stopped in the store, with the new content complete (or being flushed) under its temporary
// name, then killed: that name is in the working directory only, and the next start removes it.
TEST_P(crash, KilledWhileStoring)
{
    struct test_case {
        const char* name;
        const char* stop_at;
        std::size_t size;
        bool named_with_tmpfile; // the content has its temporary name already
    };

    // Without O_TMPFILE a copy has its name from the start. With it, a copy is named once
    // flushed, and a spill file is named (linked) before it is flushed.
    const std::vector<test_case> cases = {
        {"at the rename, from memory", "renameat", 256 << 10, true},
        {"at the rename, from the spill file", "renameat", 40 << 20, true},
        {"flushing the new content", "fdatasync", 256 << 10, false},
        {"flushing the spill file", "fdatasync", 40 << 20, true},
    };
    const std::string earlier = pattern(100000, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = pattern(c.size, 'n');
        {
            // The earlier publication passes the chosen call once.
            server_process server(how(c.stop_at, 1));
            ASSERT_TRUE(server.ready()) << server.error_log();
            ASSERT_EQ(publish("h", "a.bin", earlier).status, 200);

            test_support::client writer(8080);
            std::thread send([&] { writer.send(publish_request("h", "a.bin", next)); });
            ASSERT_TRUE(server.stopped()) << server.error_log();
            // Where readers look, only what was stored before.
            EXPECT_EQ(list_dir(uploads() / "h"), std::vector<std::string>{"a.bin"});
            std::ifstream in(uploads() / "h" / "a.bin", std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == earlier);
            server.kill();
            send.join();
        }
        bool temporary_left = false;
        for (const auto& name : list_dir(work())) {
            temporary_left = temporary_left || !name.ends_with(".lock");
        }
        EXPECT_EQ(temporary_left, c.named_with_tmpfile || GetParam() == tree_kind::fuse)
            << "what the crash left for the next start to remove";

        server_process restarted(how());
        ASSERT_TRUE(restarted.ready()) << restarted.error_log();
        expect_recovered(earlier, next);
        restarted.kill();
        reset_tree();
    }
}

// Killed while the body arrives: nothing of it is stored.
TEST_P(crash, KilledMidUpload)
{
    const std::string earlier = pattern(100000, 'e');
    for (const std::size_t size : {std::size_t{8} << 20, std::size_t{48} << 20}) {
        SCOPED_TRACE(size);
        const std::string next = pattern(size, 'n');
        {
            server_process server(how());
            ASSERT_TRUE(server.ready()) << server.error_log();
            ASSERT_EQ(publish("h", "a.bin", earlier).status, 200);
            const std::string request = publish_request("h", "a.bin", next);
            test_support::client writer(8080);
            // Past the file-memory budget for the larger one, so that it is spilling.
            writer.send(std::string_view(request).substr(0, request.size() - (4 << 20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server.kill();
        }
        server_process restarted(how());
        ASSERT_TRUE(restarted.ready()) << restarted.error_log();
        expect_recovered(earlier, next);
        restarted.kill();
        reset_tree();
    }
}

// A second instance starting over the tree while the first stands at its rename (alive, as
// another server sharing the tree would be) leaves the first one's name alone: the first one
// then completes its publication.
TEST_P(crash, StartLeavesTheNamesOfARunningInstance)
{
    const std::string content = pattern(1 << 20, 'c');
    server_process first(how("renameat", 0));
    ASSERT_TRUE(first.ready()) << first.error_log();
    test_support::client writer(8080);
    writer.send(publish_request("h", "a.bin", content));
    ASSERT_TRUE(first.stopped()) << first.error_log();
    const auto before = list_dir(work());
    ASSERT_EQ(before.size(), 2U) << "its lock file and its temporary name";

    launch other = how();
    other.own_network = true;
    server_process second(other);
    ASSERT_TRUE(second.ready()) << second.error_log();
    EXPECT_EQ(list_dir(work()), before);
    second.kill();

    first.resume();
    const auto r = writer.read_reply();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(get("/uploads/h/a.bin").body == content);
    EXPECT_EQ(list_dir(uploads() / "h"), std::vector<std::string>{"a.bin"});
}

// The receipt means the bytes are on stable storage: the content is flushed before it takes its
// name, and the directory after the rename.
TEST_P(crash, FlushesBeforeTheReceipt)
{
    const fs::path trace = base_ / "trace";
    launch l = how();
    l.env["CRASH_TRACE"] = trace.string();
    server_process server(l);
    ASSERT_TRUE(server.ready()) << server.error_log();
    ASSERT_EQ(publish("h", "first", "1").status, 200); // creates the directories
    for (const std::size_t size : {std::size_t{4096}, std::size_t{40} << 20}) {
        SCOPED_TRACE(size);
        fs::remove(trace);
        const auto r = publish("h", "a.bin", pattern(size, 'd'));
        ASSERT_EQ(r.status, 200);
        std::ifstream in(trace);
        std::vector<std::string> calls;
        for (std::string line; std::getline(in, line);) {
            calls.push_back(line);
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"fdatasync", "renameat", "fsync"}));
    }
}

INSTANTIATE_TEST_SUITE_P(tree, crash, testing::Values(tree_kind::tmpfs, tree_kind::fuse),
                         kind_name);

} // namespace
