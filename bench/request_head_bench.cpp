// Parsing cost of the request head and the per-request helpers of the HTTP layer.
#include "web/http/chunked.hpp"
#include "web/http/http_date.hpp"
#include "web/http/request_head.hpp"
#include "web/http/router.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <string>
#include <string_view>

namespace {

using namespace web::http;

// What a browser sends for a page.
const std::string browser_get =
    "GET /uploads/ejemplo/informe.pdf HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: es-ES,es;q=0.8,en-US;q=0.5,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "\r\n";

// What a command-line client sends.
const std::string small_get = "GET / HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n";

void parse(benchmark::State& state, const std::string& input)
{
    request_head h;
    for (auto _ : state) {
        head_result r = parse_request_head(input, 0, h);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(h.path.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_parse_browser_get(benchmark::State& state)
{
    parse(state, browser_get);
}

BENCHMARK(BM_parse_browser_get);

void BM_parse_small_get(benchmark::State& state)
{
    parse(state, small_get);
}

BENCHMARK(BM_parse_small_get);

void BM_route(benchmark::State& state)
{
    router r;
    r.add("/");
    r.add("/crear");
    r.add("/publicar");
    r.add("/uploads/");
    r.add("/eliminar");
    request_head h;
    (void)parse_request_head(browser_get, 0, h);
    for (auto _ : state) {
        route_decision d = r.route(h);
        benchmark::DoNotOptimize(d);
    }
}

BENCHMARK(BM_route);

void BM_format_date_same_second(benchmark::State& state)
{
    http_date_text out;
    for (auto _ : state) {
        format_http_date(784111777, out);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_format_date_same_second);

void BM_format_date_new_second(benchmark::State& state)
{
    http_date_text out;
    std::time_t t = 784111777;
    for (auto _ : state) {
        format_http_date(++t, out);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_format_date_new_second);

// The three forms a date field may take, parsed in turn.
void BM_parse_date(benchmark::State& state)
{
    constexpr std::array<std::string_view, 3> dates = {"Sun, 06 Nov 1994 08:49:37 GMT",
                                                       "Sunday, 06-Nov-94 08:49:37 GMT",
                                                       "Sun Nov  6 08:49:37 1994"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto t = parse_http_date(dates[i++ % dates.size()]);
        benchmark::DoNotOptimize(t);
    }
}

BENCHMARK(BM_parse_date);

void BM_chunked_64k(benchmark::State& state)
{
    std::string body;
    for (int i = 0; i < 16; ++i) {
        body += "1000\r\n" + std::string(4096, 'x') + "\r\n";
    }
    body += "0\r\n\r\n";
    for (auto _ : state) {
        chunked_decoder dec;
        std::string_view in = body;
        while (true) {
            auto s = dec.next(in, 1 << 16);
            in.remove_prefix(s.consumed);
            if (s.what != chunked_decoder::status::data) {
                break;
            }
            benchmark::DoNotOptimize(s.data.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_chunked_64k);

} // namespace
