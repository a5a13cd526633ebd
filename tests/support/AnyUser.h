#pragma once
// Programs that a test starts as another local user (nobody, 65533, a user the test makes) must be
// reachable by that user. A build tree need not be: a clone under /root or a 0700 folder is only
// root's.

#include <string>

namespace tarvel::test {

// `program` when every user can run it where it lies; otherwise the path of a copy in a folder of
// this process's own under /tmp that every user can read and run but only root can change. The
// folder goes when this process exits. Call it in the test process before handing the path to a
// child that changes its user (the child could not read the original).
std::string ProgramForAnyUser(const std::string& program);

} // namespace tarvel::test
