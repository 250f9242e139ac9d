#include "web/os/file_mode.hpp"

#include <array>
#include <cstdio>

namespace web::os {

namespace {

std::optional<mode_t> read_new_file_mode()
{
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::array<char, 256> line{};
    bool found = false;
    unsigned int mask = 0;
    while (!found && std::fgets(line.data(), line.size(), f) != nullptr) {
        found = std::sscanf(line.data(), "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (!found) {
        return std::nullopt;
    }
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

std::optional<mode_t> new_file_mode()
{
    static const std::optional<mode_t> mode = read_new_file_mode();
    return mode;
}

} // namespace web::os
