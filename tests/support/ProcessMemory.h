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

// The peak resident memory (VmHWM) of the calling process, in bytes; 0 when it cannot be read.
inline std::size_t PeakRss()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Starts the calling process's peak count again from its present resident memory; false when the
// kernel does not allow it.
inline bool ResetPeakRss()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

} // namespace tarvel::test
