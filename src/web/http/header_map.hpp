#pragma once

#include <cstddef>
#include <optional>
#include <span>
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
///
/// A map keeps the strings of fields it no longer holds for the next ones it is given, and a
/// destroyed map leaves its list (when small) to the next map made on the same thread: the lists of
/// the request and the reply of one request serve the next, without a new allocation for the list
/// or for its usual values.
class header_map {
public:
    header_map() = default;
    ~header_map();
    header_map(const header_map& other);
    header_map& operator=(const header_map& other);
    /// The moved-from map is left empty.
    header_map(header_map&& other) noexcept;
    header_map& operator=(header_map&& other) noexcept;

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

    void clear() noexcept { size_ = 0; }

    /// Makes room for `n` fields.
    void reserve(std::size_t n) { slots_.reserve(n); }

    [[nodiscard]] std::span<const header_field> fields() const noexcept
    {
        return {slots_.data(), size_};
    }

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

private:
    static constexpr std::size_t first_room = 8;

    [[nodiscard]] std::span<header_field> held() noexcept { return {slots_.data(), size_}; }

    /// Gives the map, which has no list, the list a map destroyed on this thread left, or else a
    /// new one with room for the fields of a usual head.
    void take_list();

    /// Leaves every field named `name` out; returns how many fields are left.
    std::size_t remove(std::span<header_field> from, std::string_view name);

    /// The first field named `name`, every later one of that name removed; nullptr when none.
    header_field* only_first(std::string_view name);

    // The fields are the first size_ slots; those after them keep their strings' rooms for the
    // fields that come next.
    std::vector<header_field> slots_;
    std::size_t size_ = 0;
};

/// True when the comma-separated list `value` holds `token`, compared without regard to case
/// (as for "Connection: keep-alive, Upgrade").
[[nodiscard]] bool has_token(std::string_view value, std::string_view token) noexcept;

} // namespace web::http
