// Namespaces of a test's own, so that tests which use the program's fixed port or mount file
// systems never depend on, nor disturb, the rest of the machine.

#pragma once

#include <string>

namespace test_support {

/// Moves the calling process into a network namespace of its own with loopback up. Call it before
/// any thread starts. Returns an empty string on success, else why not (e.g. not root), for
/// GTEST_SKIP.
std::string enter_private_network();

/// Moves the calling process into a mount namespace of its own in which nothing propagates back, so
/// that a mount made by the test vanishes with it, even when the test aborts. Same contract.
std::string enter_private_mounts();

} // namespace test_support
