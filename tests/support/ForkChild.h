#pragma once
// Runs a piece of a test in a child of fork, for what must hold across a fork (a child never
// repeats what its parent hands out). The child ends with _exit, so nothing of the test runs twice.

#include <functional>
#include <optional>
#include <vector>

namespace tarvel::test {

// Forks; the child runs `child` and sends what it returns back. Returns those bytes once the child
// has ended, or nullopt when it failed, returned nothing or did not end normally.
std::optional<std::vector<unsigned char>> BytesFromChild(
    const std::function<std::optional<std::vector<unsigned char>>()>& child);

} // namespace tarvel::test
