// Base names of the file names clients send, which may be paths in any notation.
//
// Invariants: the base name is never empty and holds no separator but a lone "\"; it is the end
// of the name once trailing separators go, and a whole element of it; under any directory it stays
// what it is.
#include "fuzz_support.hpp"
#include "web/form/file_name.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using web::form::base_file_name;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string base = base_file_name(name);
    check(!base.empty());
    if (base == "\\") {
        return 0;
    }
    check(base.find_first_of("/\\") == std::string::npos);

    std::string_view trimmed = name;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.remove_suffix(1);
    }
    check(trimmed.ends_with(base));
    // The base is a whole element: what stands before it, if anything, ends in a separator or a
    // volume prefix.
    const std::string_view before = trimmed.substr(0, trimmed.size() - base.size());
    check(before.empty() || before.back() == '/' || before.back() == '\\' ||
          (before.size() == 2 && before[1] == ':'));

    // The last element of a name without separators or drive is the name itself.
    if (name.find_first_of("/\\") == std::string_view::npos &&
        !(name.size() >= 2 && name[1] == ':')) {
        check(base == name);
    }
    // Below a directory of either notation the base name stays.
    check(base_file_name("dir/" + base) == base);
    check(base_file_name("C:\\Users\\x\\" + base) == base);
    check(base_file_name("\\\\server\\share\\" + base) == base);
    return 0;
}
