#pragma once
// Runs a piece of a test in a child of fork, for what must hold across a fork (a child never
// repeats what its parent hands out). The child ends with _exit, so nothing of the test runs twice.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

// Forks; the child runs `child` and sends what it returns back. Returns those bytes once the child
// has ended, or nullopt when it failed, returned nothing or did not end normally.
std::optional<std::vector<unsigned char>> BytesFromChild(
    const std::function<std::optional<std::vector<unsigned char>>()>& child);

// For a child of root that is to act as an ordinary local user: leaves root for `uid` for good,
// with the group of the same number and no supplementary groups. False when a step failed.
bool BecomeUser(uid_t uid);

// BytesFromChild as `uid` (BecomeUser first): the text `child` answers, or nullopt when the child
// could not become that user or did not end well.
std::optional<std::string> TextFromChildAs(uid_t uid, const std::function<std::string()>& child);

} // namespace tarvel::test
