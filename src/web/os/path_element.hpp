#pragma once

// This host's rule for the names of files, one path element at a time: every layer that makes a
// file name of outside text asks here.

#include <string_view>

namespace web::os {

/// True for a byte that separates path elements in a name from outside: "/", and the "\" of a
/// sender's own notation.
constexpr bool is_path_separator(char c) noexcept
{
    return c == '/' || c == '\\';
}

/// True when a path element cannot name a file safely on this host: it holds a NUL byte (a system
/// call would end the name there) or a backslash.
constexpr bool unsafe_path_element(std::string_view element) noexcept
{
    return element.find('\0') != std::string_view::npos ||
           element.find('\\') != std::string_view::npos;
}

/// True for "." and "..": the directory itself and its parent, never a file in it.
constexpr bool is_dot_element(std::string_view element) noexcept
{
    return element == "." || element == "..";
}

/// True when an element of `path`, "/" and "\" both separating, is "..".
constexpr bool has_dot_dot_element(std::string_view path) noexcept
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_path_separator(path[end])) {
            ++end;
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace web::os
