// Throughput of the multipart reader over an in-memory body with one large file part, fed through
// the parser's own window as the server feeds it.

#include "web/form/multipart.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <string>

namespace {

constexpr std::size_t file_size = 64 * 1024 * 1024;

// One file part of random bytes (CR, LF and "-" occur as often as any other byte); named
// "contenido", or unnamed (read and dropped).
std::string make_body(bool named)
{
    {
        std::string s = std::string("--b0undary-XYZ\r\nContent-Disposition: form-data") +
                        (named ? "; name=\"contenido\"" : "") +
                        "; filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        std::mt19937_64 rng(42);
        std::size_t start = s.size();
        s.resize(start + file_size);
        for (std::size_t i = start; i + 8 <= s.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(&s[i], &v, 8);
        }
        s += "\r\n--b0undary-XYZ--\r\n";
        return s;
    }
}

void run(benchmark::State& state, web::form::multipart_limits limits, bool named = true)
{
    static const std::string named_body = make_body(true);
    static const std::string unnamed_body = make_body(false);
    const std::string& b = named ? named_body : unnamed_body;
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        web::form::multipart_parser parser("b0undary-XYZ", limits);
        std::size_t at = 0;
        while (at < b.size()) {
            std::span<char> room = parser.prepare();
            std::size_t n = std::min({room.size(), chunk, b.size() - at});
            std::memcpy(room.data(), b.data() + at, n);
            at += n;
            if (parser.commit(n) != web::form::form_error::none) {
                state.SkipWithError("parse failed");
                return;
            }
        }
        if (parser.finish() != web::form::form_error::none) {
            state.SkipWithError("parse failed");
            return;
        }
        web::form::multipart_form form = parser.take_form();
        benchmark::DoNotOptimize(form);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// The delimiter scan alone: the part has no name, so its content is read and dropped.
void BM_multipart_scan(benchmark::State& state)
{
    run(state, {}, false);
}

// Content kept in memory: scanning and copying only.
void BM_multipart_in_memory(benchmark::State& state)
{
    web::form::multipart_limits limits;
    limits.file_memory = 1LL << 30;
    run(state, limits);
}

// The real budget: the content spills to a file in $TMPDIR (page cache speed).
void BM_multipart_spilled(benchmark::State& state)
{
    run(state, {});
}

// A small publication: a host field and a 1 KiB file, with the real budgets (per-form costs).
void BM_multipart_small_form(benchmark::State& state)
{
    std::string b =
        "--b0undary-XYZ\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\ndemo\r\n"
        "--b0undary-XYZ\r\nContent-Disposition: form-data; name=\"contenido\"; "
        "filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
        std::string(1024, 'x') + "\r\n--b0undary-XYZ--\r\n";
    for (auto _ : state) {
        web::form::multipart_parser parser("b0undary-XYZ");
        parser.feed(b);
        if (parser.finish() != web::form::form_error::none) {
            state.SkipWithError("parse failed");
            return;
        }
        web::form::multipart_form form = parser.take_form();
        benchmark::DoNotOptimize(form);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_multipart_small_form);
BENCHMARK(BM_multipart_scan)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_multipart_in_memory)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_multipart_spilled)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

} // namespace
