#pragma once

// Content types by file-name extension: a built-in table, extended once from the host's register
// of file types (/etc/mime.types: lines of "media/type ext1 ext2 ...", "#" starts a comment).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web::files {

/// Extension (dot included) to content type.
class content_type_table {
public:
    /// The built-in rows only.
    content_type_table();

    /// Adds the rows of a mime.types file; a missing or unreadable file adds nothing. A
    /// registered type replaces the built-in row; invalid media types are skipped; a "text/" type
    /// without charset gets "; charset=utf-8"; a plain-text row for ".js" is ignored.
    void extend_from_file(const char* path);

    /// The same for the text of such a file.
    void extend_from_text(std::string_view text);

    /// The type for `file_name`'s extension (from its last "."), looked up exactly, then with
    /// ASCII letters lowered; nothing when the name has no extension or no row matches.
    [[nodiscard]] std::optional<std::string_view> lookup(std::string_view file_name) const;

private:
    void register_type(std::string_view extension, std::string_view type);

    struct hash {
        using is_transparent = void;

        std::size_t operator()(std::string_view s) const noexcept
        {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::unordered_map<std::string, std::string, hash, std::equal_to<>> types_;
};

/// The process-wide table: built-in rows extended from /etc/mime.types on first use.
[[nodiscard]] const content_type_table& default_content_types();

/// True when `s` is a media type with optional parameters (RFC 9110 section 8.3.1).
[[nodiscard]] bool valid_media_type(std::string_view s) noexcept;

} // namespace web::files
