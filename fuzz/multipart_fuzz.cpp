// The multipart reader (with its header, media type, quoted-printable and file name parsing) on
// arbitrary bytes.
//
// Input: byte 0 picks the piece size the body is fed in, byte 1 small or default budgets; the
// rest is the body, with the boundary "XyZ". Invariants: feeding in pieces gives what feeding at
// once gives; in-memory file contents stay within the file-memory budget; base file names are
// never empty and hold no separator but a lone "\"; no spill file outlives its form.
#include "fuzz_support.hpp"
#include "web/form/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using fuzz::check;
using namespace web::form;

// A directory of this process's own for spill files, removed at exit.
struct spill_directory {
    std::string path;

    spill_directory()
    {
        path = temp_directory() + "/multipart-fuzz-XXXXXX";
        check(::mkdtemp(path.data()) != nullptr);
    }

    ~spill_directory() { ::rmdir(path.c_str()); }
};

const std::string& spill_dir()
{
    static const spill_directory dir;
    return dir.path;
}

bool dir_empty(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    check(d != nullptr);
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            empty = false;
        }
    }
    ::closedir(d);
    return empty;
}

std::string render(const multipart_form& form, std::int64_t file_memory)
{
    std::string out;
    for (const auto& [k, vs] : form.values) {
        for (const auto& v : vs) {
            out += "v" + std::to_string(k.size()) + ":" + k + std::to_string(v.size()) + ":" + v;
        }
    }
    std::int64_t in_memory = 0;
    for (const auto& [k, fs] : form.files) {
        for (const auto& f : fs) {
            check(!f.file_name.empty());
            check(f.file_name == "\\" || f.file_name.find_first_of("/\\") == std::string::npos);
            std::string content = f.read_all();
            check(content.size() == f.size);
            if (f.in_memory()) {
                in_memory += static_cast<std::int64_t>(f.size);
            }
            out += "f" + k + ":" + f.file_name + ":" + content;
        }
    }
    check(in_memory <= file_memory);
    return out;
}

struct result {
    form_error error;
    std::string form;
};

result parse(std::string_view body, std::size_t piece, const multipart_limits& limits)
{
    multipart_parser parser("XyZ", limits);
    while (!body.empty()) {
        std::size_t n = std::min(piece, body.size());
        parser.feed(body.substr(0, n));
        body.remove_prefix(n);
    }
    result r{parser.finish(), {}};
    if (r.error == form_error::none) {
        r.form = render(parser.take_form(), limits.file_memory);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    std::size_t piece = 1 + data[0] % 64;
    multipart_limits limits;
    limits.temp_dir = spill_dir();
    if (data[1] % 2 == 1) {
        limits.max_parts = 4;
        limits.max_header_lines = 8;
        limits.file_memory = 16;
        limits.extra_memory = 2048;
    }
    std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    result whole = parse(body, body.size() + 1, limits);
    result pieces = parse(body, piece, limits);
    check(whole.error == pieces.error);
    check(whole.form == pieces.form);
    check(dir_empty(spill_dir()));
    return 0;
}
