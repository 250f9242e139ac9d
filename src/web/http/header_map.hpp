#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::http {

/// One header field as received or as it will be sent.
struct header_field {
    std::string name;
    std::string value;
};

/// True when two header field names are equal without regard to ASCII letter case.
[[nodiscard]] bool equal_names(std::string_view a, std::string_view b) noexcept;

/// Header fields in the order they were added; names compare without regard to letter case.
class header_map {
public:
    /// The first value of `name`, or nothing when the field is absent.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const noexcept;

    /// The first value of `name`, or "" when absent.
    [[nodiscard]] std::string_view value(std::string_view name) const noexcept;

    /// Every value of `name`, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;

    /// True when at least one field named `name` is present.
    [[nodiscard]] bool contains(std::string_view name) const noexcept;

    /// True when the comma-separated list `name` holds `token` (any letter case) on any of its
    /// field lines: repeated lines form one list (RFC 9110 section 5.3).
    [[nodiscard]] bool has_token(std::string_view name, std::string_view token) const noexcept;

    /// Replaces every field named `name` by one with `value`.
    void set(std::string_view name, std::string_view value);

    /// Replaces every field named `field.name` by `field`, taking its strings.
    void put(header_field field);

    /// put() of every field of `from`, in order, taking their strings.
    void merge(header_map&& from);

    /// Appends a field, keeping those of the same name.
    void add(std::string_view name, std::string_view value);

    /// Removes every field named `name`.
    void erase(std::string_view name);

    void clear() noexcept { fields_.clear(); }

    /// Makes room for `n` fields.
    void reserve(std::size_t n) { fields_.reserve(n); }

    [[nodiscard]] const std::vector<header_field>& fields() const noexcept { return fields_; }

    [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }

private:
    static constexpr std::size_t first_room = 8;

    void append(header_field field);

    /// The first field named `name`, every later one of that name removed; nullptr when none.
    header_field* only_first(std::string_view name);

    std::vector<header_field> fields_;
};

/// True when the comma-separated list `value` holds `token`, compared without regard to case
/// (as for "Connection: keep-alive, Upgrade").
[[nodiscard]] bool has_token(std::string_view value, std::string_view token) noexcept;

} // namespace web::http
