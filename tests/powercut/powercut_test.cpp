// The real program over a file system that keeps only what was flushed (powercut_fs), its power
// cut while it works: once the surviving tree is mounted again, every publication whose receipt
// came before the cut is there, whole, in the receipted version or a later one, and every file
// listed is whole. Cut at random moments under load, and at the moments where a folder made by one
// request holds the file of another: while the flush of the folder's name is slow, and after the
// process that made the folder died before flushing it; and where a file is renamed into a folder
// while another's flush of that folder runs. The same load with the flushes turned
// into no-ops loses receipted files, so that these tests can fail. In mount and network
// namespaces of the test's own; root only.

#include "crash/crash_support.hpp"
#include "support/build_paths.hpp"
#include "support/fuse_mount.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <utility>

namespace {

using namespace crash_test;

// A published file: its host folder ("" for the top of the tree) and its name.
using file_key = std::pair<std::string, std::string>;

std::string url_of(const file_key& k)
{
    return "/uploads/" + (k.first.empty() ? "" : k.first + "/") + k.second;
}

// Version `v` (from 1) of the file `k`: a first line that names both, then a pattern of one of a
// few sizes, from empty to past the file system's largest write.
std::string version_content(const file_key& k, unsigned v)
{
    static constexpr std::size_t sizes[] = {0, 700, 4096, 20000, 150000};
    const std::size_t size = sizes[(v + k.second.size()) % std::size(sizes)];
    return k.first + "/" + k.second + " " + std::to_string(v) + "\n" +
           pattern(size, static_cast<char>('a' + v % 26));
}

// The version of `k` that `body` is whole, 0 when it is none.
unsigned whole_version(const file_key& k, const std::string& body)
{
    const auto space = body.find(' ');
    const auto newline = body.find('\n');
    if (space == std::string::npos || newline == std::string::npos || space > newline) {
        return 0;
    }
    const auto v = static_cast<unsigned>(
        std::strtoul(body.substr(space + 1, newline - space - 1).c_str(), nullptr, 10));
    return v > 0 && body == version_content(k, v) ? v : 0;
}

// What was published, for the check after a cut. A file is published by one client only, one
// version after the other, so that its newest receipt names the version in place.
struct history {
    std::mutex mutex;
    std::map<file_key, unsigned> sent;  // the newest version sent
    std::map<file_key, unsigned> floor; // the oldest version allowed: receipted or found
    bool cut = false;
    int receipts = 0; // before a cut
};

// What a check found.
struct findings {
    int checked = 0; // receipted or surviving files looked for
    int lost = 0;
    std::vector<std::string> faults;
};

class powercut : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = enter_namespaces(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        char tmpl[] = "/tmp/powercut_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ASSERT_EQ(::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=512m"), 0);
        site_ = make_site(base_);
    }

    void TearDown() override
    {
        server_.reset();
        fs_.reset();
        if (!base_.empty()) {
            ::umount2(base_.c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(base_, ec);
        }
    }

    [[nodiscard]] fs::path uploads() const { return site_ / "uploads"; }

    // Mounts the file system at uploads/, empty or with what the last cut left; why not, else
    // empty.
    std::string mount(int slow_root_flush_ms = 0)
    {
        const fs::path load = fs_ ? image_ : fs::path();
        fs_.reset();
        image_ = base_ / ("image" + std::to_string(++mounts_));
        fs::create_directory(image_);
        fs_ = std::make_unique<test_support::powercut_mount>(test_support::powercut_mount::options{
            .program = test_support::built().powercut_fs,
            .target = uploads(),
            .load = load,
            .save = image_,
            .slow_root_flush_ms = slow_root_flush_ms,
        });
        return fs_->error();
    }

    [[nodiscard]] launch how(const std::map<std::string, std::string>& env = {}) const
    {
        launch l;
        l.dir = site_;
        l.env = env;
        l.env["TMPDIR"] = (base_ / "tmp").string();
        return l;
    }

    // Through the program: `url` holds `content`.
    static void expect_served(const std::string& url, const std::string& content)
    {
        const auto r = get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_TRUE(r.body == content) << url;
    }

    // Starts the program over the tree (after a kill of the one before).
    void start(const std::map<std::string, std::string>& env = {})
    {
        server_.reset();
        server_ = std::make_unique<server_process>(how(env));
        ASSERT_TRUE(server_->ready()) << server_->error_log();
    }

    // Publishes to `hosts` from several clients until the history says cut.
    static void publish_until_cut(history& h, int client, unsigned seed,
                                  const std::vector<std::string>& hosts)
    {
        std::mt19937 rng(seed);
        for (;;) {
            const file_key k{hosts[rng() % hosts.size()],
                             "c" + std::to_string(client) + "-" + std::to_string(rng() % 3)};
            unsigned v = 0;
            {
                const std::lock_guard<std::mutex> lock(h.mutex);
                if (h.cut) {
                    return;
                }
                v = ++h.sent[k];
            }
            int status = 0;
            try {
                status = publish(k.first, k.second, version_content(k, v)).status;
            } catch (const std::runtime_error&) {
                // No whole reply (the connection cut off, or too slow): no receipt either.
            }
            const std::lock_guard<std::mutex> lock(h.mutex);
            if (status == 200 && !h.cut) {
                h.floor[k] = v;
                ++h.receipts;
            }
        }
    }

    // Through the program started over the surviving tree: every file with a floor is there in
    // that version or a later one sent, every file listed is whole and one that was published.
    // The floors become what was found.
    static findings check(history& h)
    {
        findings f;
        std::map<file_key, unsigned> found;
        std::map<std::string, bool> hosts;
        for (const auto& [k, v] : h.sent) {
            hosts[k.first] = true;
        }
        for (const auto& [host, unused] : hosts) {
            const std::string folder = "/uploads/" + (host.empty() ? "" : host + "/");
            const auto listing = get(folder);
            if (listing.status != 200) {
                continue; // a folder that did not survive: its receipted files are counted below
            }
            for (const auto& name : links(listing.body)) {
                if (name.ends_with("/")) {
                    const std::string sub = name.substr(0, name.size() - 1);
                    if (!host.empty() || (!hosts.contains(sub) && sub != ".publicar%5Ctmp")) {
                        f.faults.push_back(folder + " lists " + name);
                    }
                    continue;
                }
                const file_key k{host, name};
                const auto r = get(url_of(k));
                const unsigned v = whole_version(k, r.body);
                if (!h.sent.contains(k) || v == 0 || v > h.sent[k]) {
                    f.faults.push_back(folder + " lists " + name + ", not a whole publication");
                    continue;
                }
                found[k] = v;
            }
        }
        for (const auto& [k, floor] : h.floor) {
            ++f.checked;
            const auto at = found.find(k);
            if (at == found.end()) {
                ++f.lost;
                f.faults.push_back(url_of(k) + " lost (version " + std::to_string(floor) +
                                   " receipted or found before)");
            } else if (at->second < floor) {
                f.faults.push_back(url_of(k) + " holds version " + std::to_string(at->second) +
                                   ", older than " + std::to_string(floor));
            }
        }
        h.floor = std::move(found);
        return f;
    }

    // `cycles` rounds of load from three clients, to folders that exist and to new ones, cut at
    // a random moment, checked over the surviving tree; the next round works on it. Ends early
    // when `until_lost` and something was lost.
    findings cut_under_load(int cycles, const std::map<std::string, std::string>& env,
                            bool until_lost)
    {
        const unsigned seed = std::random_device{}();
        std::cout << "seed " << seed << "\n";
        std::mt19937 rng(seed);
        history h;
        findings all;
        start(env);
        for (int cycle = 0; cycle < cycles && !(until_lost && all.lost > 0); ++cycle) {
            SCOPED_TRACE(testing::Message() << "cut " << cycle);
            const std::vector<std::string> hosts = {"", "a", "b", "n" + std::to_string(cycle),
                                                    "m" + std::to_string(cycle)};
            std::vector<std::thread> clients;
            for (int c = 0; c < 3; ++c) {
                clients.emplace_back(publish_until_cut, std::ref(h), c,
                                     static_cast<unsigned>(rng()), std::cref(hosts));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 400));
            {
                const std::lock_guard<std::mutex> lock(h.mutex);
                h.cut = true;
            }
            const bool cut = fs_->cut();
            for (auto& t : clients) {
                t.join();
            }
            EXPECT_TRUE(cut);
            server_.reset();
            EXPECT_EQ(mount(), "");
            start(env);
            const findings f = check(h);
            all.checked += f.checked;
            all.lost += f.lost;
            all.faults.insert(all.faults.end(), f.faults.begin(), f.faults.end());
            h.cut = false;
            if (HasFatalFailure()) {
                break;
            }
        }
        std::cout << "receipts before a cut " << h.receipts << ", files looked for " << all.checked
                  << ", lost " << all.lost << ", faults " << all.faults.size() << "\n";
        return all;
    }

    fs::path base_;
    fs::path site_;
    fs::path image_;
    int mounts_ = 0;
    std::unique_ptr<test_support::powercut_mount> fs_;
    std::unique_ptr<server_process> server_;
};

TEST_F(powercut, ReceiptedFilesSurviveCutsAtRandomMoments)
{
    if (const std::string why = mount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const findings f = cut_under_load(12, {}, false);
    EXPECT_GT(f.checked, 0);
    for (const auto& fault : f.faults) {
        ADD_FAILURE() << fault;
    }
}

// The check can fail: without flushes, receipted files are lost.
TEST_F(powercut, WithoutFlushesReceiptedFilesAreLost)
{
    if (const std::string why = mount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const findings f = cut_under_load(4, {{"CRASH_NO_FLUSH", "1"}}, true);
    EXPECT_GT(f.lost, 0);
}

// A request finds the folder that another one made while the other's flush of the folder's name
// is still running (slow): its receipt waits until that flush has ended.
TEST_F(powercut, ReceiptWaitsForTheFlushOfAFolderAnotherRequestMade)
{
    if (const std::string why = mount(1500); !why.empty()) {
        GTEST_SKIP() << why;
    }
    start();
    // The store's working directory and its lock file are made first: making them needs the top
    // directory, which its slow flush holds.
    ASSERT_EQ(publish("w", "warm", "up").status, 200);
    ASSERT_TRUE(fs_->slow_root_flushes());
    const std::string first = pattern(5000, 'f');
    const std::string second = pattern(6000, 's');
    // Its own receipt may come before the cut or not: the power goes while it works.
    std::thread maker([&] { (void)publish("n", "first", first); });
    const bool slow = fs_->slow_flush_started(20000);
    EXPECT_TRUE(slow);
    if (slow) {
        EXPECT_EQ(publish("n", "second", second).status, 200);
    }
    // The receipt is in: the power goes at once.
    ASSERT_TRUE(fs_->cut());
    maker.join();
    server_.reset();
    ASSERT_EQ(mount(), "");
    start();
    expect_served("/uploads/n/second", second);
}

// Publications into one folder share its flushes, but a flush covers only the names that were
// there when it began: one renamed into the folder while another's flush of it has ended in the
// file system, but not yet been reported (slow), gets its receipt after the next flush.
TEST_F(powercut, ReceiptWaitsForAFolderFlushBegunAfterItsRename)
{
    if (const std::string why = mount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path trace = base_ / "trace";
    start({{"CRASH_SLOW_FSYNC", "uploads"},
           {"CRASH_SLOW_FSYNC_MS", "1500"},
           {"CRASH_TRACE", trace.string()}});
    const std::string first = pattern(5000, 'f');
    const std::string second = pattern(6000, 's');
    std::thread earlier([&] { (void)publish("", "first", first); });
    bool slow = false;
    for (int ms = 0; ms < 20000 && !slow; ms += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(trace);
        slow = std::string(std::istreambuf_iterator<char>(in), {}).find("slow fsync") !=
               std::string::npos;
    }
    EXPECT_TRUE(slow);
    if (slow) {
        EXPECT_EQ(publish("", "second", second).status, 200);
    }
    ASSERT_TRUE(fs_->cut());
    earlier.join();
    server_.reset();
    ASSERT_EQ(mount(), "");
    start();
    expect_served("/uploads/second", second);
}

// The process that made a folder is killed before it flushed the folder's name; the next one
// stores a file there: the receipt comes once the folder's name is on stable storage.
TEST_F(powercut, ReceiptInAFolderWhoseMakerDiedBeforeItsFlush)
{
    if (const std::string why = mount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    start({{"CRASH_STOP_AT", "mkdir"}, {"CRASH_STOP_NAME", "n"}});
    {
        test_support::client writer(8080);
        writer.send(publish_request("n", "first", "1"));
        ASSERT_TRUE(server_->stopped()) << server_->error_log();
        server_.reset();
    }
    ASSERT_TRUE(fs::is_directory(uploads() / "n"));
    start();
    const std::string content = pattern(7000, 'k');
    ASSERT_EQ(publish("n", "second", content).status, 200);
    ASSERT_TRUE(fs_->cut());
    server_.reset();
    ASSERT_EQ(mount(), "");
    start();
    expect_served("/uploads/n/second", content);
}

} // namespace
