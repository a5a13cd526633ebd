#pragma once
// A crew of worker processes for tests that need several processes on one mount at once: each
// member is a child of fork that runs its job and reports a line of text back. Members start
// together (they wait at a gate the parent opens once all are forked), and none outlives Run():
// members still running at the time limit are killed and reported as such.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvel::test::mount {

struct CrewReport {
    bool ok = false;     // the job returned an empty failure text and the member exited normally
    std::string message; // what the job returned, or how the member ended when it did not say
};

// Runs job(0) .. job(members - 1), each in its own child process; a job returns "" when all its
// checks held, else what went wrong. Returns once every member has ended (killed after `limit`).
// The parent must have no threads of its own running, since the children go on without exec.
std::vector<CrewReport> RunCrew(int members, const std::function<std::string(int member)>& job,
                                std::chrono::milliseconds limit);

// Every report's message, one line per member that failed; empty when all succeeded.
std::string CrewFailures(const std::vector<CrewReport>& reports);

} // namespace tarvel::test::mount
