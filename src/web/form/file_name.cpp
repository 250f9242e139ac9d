#include "web/form/file_name.hpp"

#include "web/http/chars.hpp"
#include "web/os/path_element.hpp"

namespace web::form {

namespace chars = http::chars;
using os::is_path_separator;

namespace {

// True when `s` begins with `prefix`, letters compared without case and separators matching any
// separator, and the prefix ends `s` or is followed by a separator.
// Not chars::equal_fold: that one does not take "/" and "\" as the same byte.
bool has_prefix_fold(std::string_view s, std::string_view prefix) noexcept
{
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (is_path_separator(prefix[i])) {
            if (!is_path_separator(s[i])) {
                return false;
            }
        } else if (chars::lower(prefix[i]) != chars::lower(s[i])) {
            return false;
        }
    }
    return s.size() == prefix.size() || is_path_separator(s[prefix.size()]);
}

// Length of "server\share" after `start`: up to the second separator from there.
std::size_t share_prefix_length(std::string_view s, std::size_t start) noexcept
{
    int count = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        if (is_path_separator(s[i]) && ++count == 2) {
            return i;
        }
    }
    return s.size();
}

// Length of the volume prefix of `s` in Windows notation.
std::size_t volume_length(std::string_view s) noexcept
{
    if (s.size() >= 2 && s[1] == ':') {
        return 2; // drive; any byte counts as its letter
    }
    if (s.empty() || !is_path_separator(s[0])) {
        return 0;
    }
    if (has_prefix_fold(s, R"(\\.\UNC)")) {
        return share_prefix_length(s, 8);
    }
    if (has_prefix_fold(s, R"(\\.)") || has_prefix_fold(s, R"(\\?)") ||
        has_prefix_fold(s, R"(\??)")) {
        if (s.size() == 3) {
            return 3;
        }
        // The device prefix takes one more element.
        for (std::size_t i = 4; i < s.size(); ++i) {
            if (is_path_separator(s[i])) {
                return i;
            }
        }
        return s.size();
    }
    if (s.size() >= 2 && is_path_separator(s[1])) {
        return share_prefix_length(s, 2);
    }
    return 0;
}

} // namespace

std::string base_file_name(std::string_view name)
{
    while (!name.empty() && is_path_separator(name.back())) {
        name.remove_suffix(1);
    }
    name.remove_prefix(volume_length(name));
    for (std::size_t i = name.size(); i > 0; --i) {
        if (is_path_separator(name[i - 1])) {
            name.remove_prefix(i);
            break;
        }
    }
    if (name.empty()) {
        return "\\";
    }
    return std::string(name);
}

} // namespace web::form
