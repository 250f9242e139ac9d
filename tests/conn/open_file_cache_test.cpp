// The files an event loop keeps for one turn: what is kept, when it goes, and that the store's
// renames drop it.

#include "publishing/store.hpp"
#include "support/temp_dir.hpp"
#include "web/files/open_file.hpp"
#include "web/server/open_file_cache.hpp"

#include <asio/io_context.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using web::server::open_file_cache;

class OpenFileCache : public testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content)
    {
        const auto path = (dir_.path() / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Opens `path` as a reply does and keeps it.
    std::shared_ptr<const web::files::open_result> open_and_keep(const std::string& path)
    {
        const auto before = open_file_cache::renames_so_far();
        auto opened =
            std::make_shared<const web::files::open_result>(web::files::open_for_reply(path));
        cache_.keep(path, opened, before);
        return opened;
    }

    // Runs what the loop has waiting: the end of the turn.
    void end_turn()
    {
        context_.restart();
        context_.run();
    }

    test_support::temp_dir dir_;
    asio::io_context context_;
    open_file_cache& cache_ = open_file_cache::of(context_);
};

TEST_F(OpenFileCache, KeepsRegularFilesForTheRestOfTheTurn)
{
    const auto page = write("page.html", "<p>old</p>");
    const auto kept = open_and_keep(page);
    EXPECT_EQ(cache_.find(page), kept);
    EXPECT_EQ(cache_.find(page + "x"), nullptr);
    // A small file's bytes are read once for the turn; a large one's are left to the reply.
    const auto bytes = cache_.contents(kept->first.fd.get());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.view(), "<p>old</p>");
    EXPECT_EQ(cache_.contents(kept->first.fd.get()).data, bytes.data);
    const auto large = open_and_keep(write("large.bin", std::string(16385, 'x')));
    EXPECT_FALSE(cache_.contents(large->first.fd.get()));

    // Neither a directory (its descriptor has a read position of its own) nor a failure.
    open_and_keep(dir_.path().string());
    open_and_keep(page + ".missing");
    EXPECT_EQ(cache_.find(dir_.path().string()), nullptr);
    EXPECT_EQ(cache_.find(page + ".missing"), nullptr);

    end_turn();
    EXPECT_EQ(cache_.find(page), nullptr);
    EXPECT_FALSE(cache_.contents(kept->first.fd.get()));
    // The next turn keeps anew, and ends too.
    const auto again = open_and_keep(page);
    EXPECT_EQ(cache_.find(page), again);
    end_turn();
    EXPECT_EQ(cache_.find(page), nullptr);
}

TEST_F(OpenFileCache, RenameDropsWhatIsKept)
{
    const auto page = write("page.html", "<p>old</p>");
    open_and_keep(page);
    open_file_cache::file_renamed();
    EXPECT_EQ(cache_.find(page), nullptr);

    // A file opened before a rename that came before it is kept may be the replaced one.
    const auto before = open_file_cache::renames_so_far();
    auto opened = std::make_shared<const web::files::open_result>(web::files::open_for_reply(page));
    open_file_cache::file_renamed();
    cache_.keep(page, opened, before);
    EXPECT_EQ(cache_.find(page), nullptr);
}

TEST_F(OpenFileCache, PublicationDropsWhatIsKept)
{
    const auto root = (dir_.path() / "uploads").string();
    const auto stored = [&root](const std::string& content) {
        web::form::file_part part;
        part.file_name = "f";
        part.size = content.size();
        part.place = web::form::content_in_string{content, nullptr};
        return publishing::store_publication(root, "h", "f.txt", part);
    };
    ASSERT_EQ(stored("old"), publishing::store_result::stored);
    const std::string path = root + "/h/f.txt";
    open_and_keep(path);
    ASSERT_NE(cache_.find(path), nullptr);
    ASSERT_EQ(stored("new"), publishing::store_result::stored);
    EXPECT_EQ(cache_.find(path), nullptr);
}

} // namespace
