// The pieces of a directory listing on a directory of 10,000 entries: reading it, sorting the
// entries, and forming the page.

#include "web/files/listing.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int entry_count = 10000;

class directory_fixture {
public:
    directory_fixture()
    {
        char tmpl[] = "/tmp/listing_bench_XXXXXX";
        path_ = ::mkdtemp(tmpl);
        for (int i = 0; i < entry_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/entry-%05d.txt", i);
            ::close(::open((path_ + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
    }

    ~directory_fixture() { std::filesystem::remove_all(path_); }

    directory_fixture(const directory_fixture&) = delete;
    directory_fixture& operator=(const directory_fixture&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

const directory_fixture& fixture()
{
    static const directory_fixture f;
    return f;
}

// Reads the fixture into `entries`, replacing what they held.
void read_into(web::files::directory_entries& entries)
{
    const int fd = ::open(fixture().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    struct stat st {};

    ::fstat(fd, &st);
    entries.clear();
    (void)entries.read(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
}

web::files::directory_entries read_all()
{
    web::files::directory_entries entries;
    read_into(entries);
    return entries;
}

// One object read again and again, keeping its memory as the server's does.
void read_directory(benchmark::State& state)
{
    web::files::directory_entries entries;
    for (auto _ : state) {
        read_into(entries);
        benchmark::DoNotOptimize(entries);
    }
}

BENCHMARK(read_directory)->Unit(benchmark::kMicrosecond);

void sort_entries(benchmark::State& state)
{
    const auto entries = read_all();
    // One object refilled in directory order each time, so that it keeps its memory as the
    // server's does.
    web::files::directory_entries copy;
    for (auto _ : state) {
        state.PauseTiming();
        copy.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            copy.add(entries.name(i), entries.is_directory(i));
        }
        state.ResumeTiming();
        copy.sort();
        benchmark::DoNotOptimize(copy);
    }
}

BENCHMARK(sort_entries)->Unit(benchmark::kMicrosecond);

void listing_body(benchmark::State& state)
{
    auto entries = read_all();
    entries.sort();
    // Into one buffer that keeps its memory, as the server's page buffer does.
    std::string page;
    for (auto _ : state) {
        page.clear();
        web::files::append_listing_body(entries, page);
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(listing_body)->Unit(benchmark::kMicrosecond);

} // namespace
