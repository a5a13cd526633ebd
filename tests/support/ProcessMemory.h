#pragma once
// What the kernel counts of a process's memory, for tests that memory goes back after work.

#include <cstddef>
#include <fstream>
#include <string>

#include <sys/types.h>

namespace tarvel::test {

// Resident anonymous memory of a process (the heap, stacks and anonymous mappings), in bytes;
// 0 when it cannot be read.
inline std::size_t RssAnon(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8)) * 1024;
    return 0;
}

} // namespace tarvel::test
