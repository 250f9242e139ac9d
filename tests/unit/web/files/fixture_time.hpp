#pragma once

#include <ctime>

// The modification time the file tests give their files, Sun, 06 Nov 1994 08:49:37 GMT, and HTTP
// dates equal to it, a second before it and a second after it.
namespace fixture_time {

inline constexpr std::time_t file_time = 784111777;
inline constexpr const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
inline constexpr const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
inline constexpr const char* later = "Sun, 06 Nov 1994 08:49:38 GMT";

} // namespace fixture_time
