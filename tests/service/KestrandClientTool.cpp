// A client of the service for tests that act as another local user: the test starts it under
// that user's uid, it does one thing and prints what came of it on standard output.
//
//   reg KEY NAME 0|1 DATA       one registry write through the agent's client; prints the result
//   regs KEY PREFIX 0|1 COUNT   COUNT writes of PREFIX0, PREFIX1, ...; prints each result, space-separated
//   write PATH DATA             function 2; prints the result
//   append PATH TEXT COUNT      COUNT appends; prints how many were done and the first other result
//   ordered KEY NAME COUNT      COUNT connections at once, request i writing i, sent in order, then
//                               every reply read; prints the results, space-separated
//   idle COUNT                  COUNT connections that send nothing; prints how many the service
//                               closed, once all are closed (or after 60 s)
//   read KEY NAME               reads a string value directly from the registry, as this user sees it;
//                               prints it, or "unreadable"
//   readdword KEY NAME          the same for a DWORD value
//   hold FILE                   opens FILE read-only and flocks it; prints "held" or "refused", then
//                               keeps it until standard input closes

#include "Common/config/ZQ_Config.h"
#include "Common/pipeclient/ServiceLib.h"
#include "platform/pipe/PipeSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

std::wstring Wide(const char* s)
{
    std::wstring w;
    for (; *s; ++s) w.push_back(static_cast<unsigned char>(*s));
    return w;
}

int Reg(const char* key, const char* name, const char* type, const char* data)
{
    return std::strcmp(type, "1") == 0 ? KRD_RegWriteValueA(key, name, std::atoi(data))
                                       : KRD_RegWriteStringA(key, name, data);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string command = argv[1];
    if (command == "reg" && argc == 6) {
        std::printf("%d\n", Reg(argv[2], argv[3], argv[4], argv[5]));
    } else if (command == "regs" && argc == 6) {
        for (int i = 0; i < std::atoi(argv[5]); ++i) {
            const std::string name = argv[3] + std::to_string(i);
            std::printf("%s%d", i ? " " : "", Reg(argv[2], name.c_str(), argv[4], "1"));
        }
        std::printf("\n");
    } else if (command == "write" && argc == 4) {
        std::printf("%d\n", KRD_FileWriteData(Wide(argv[2]).c_str(), reinterpret_cast<const unsigned char*>(argv[3]),
                                              static_cast<unsigned short>(std::strlen(argv[3]))));
    } else if (command == "append" && argc == 5) {
        int done = 0, other = 0;
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            int r = KRD_FileAppendStringW(Wide(argv[2]).c_str(), Wide(argv[3]).c_str());
            if (r != 0) {
                other = r;
                break;
            }
            ++done;
        }
        std::printf("%d %d\n", done, other);
    } else if (command == "ordered" && argc == 5) {
        std::vector<platform::PipeConnection> connections;
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            connections.push_back(platform::PipeConnect(platform::PipeSocketPath()));
            pipe::PipeMessage m;
            m.Clear();
            m.SetFunction(pipe::PipeFunction::RegWrite);
            const std::string text = std::string(argv[2]) + "|" + argv[3] + "|1|" + std::to_string(i + 1);
            std::memcpy(m.Payload(), text.data(), text.size());
            if (!connections.back().Send(m.bytes, sizeof m.bytes, 10000)) return 3;
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            pipe::PipeMessage reply;
            reply.Clear();
            long n = connections[i].Receive(reply.bytes, sizeof reply.bytes, 60000);
            std::printf("%s%d", i ? " " : "", n == 1032 ? reply.Result() : -1);
        }
        std::printf("\n");
    } else if (command == "idle" && argc == 3) {
        std::vector<platform::PipeConnection> connections;
        for (int i = 0; i < std::atoi(argv[2]); ++i)
            connections.push_back(platform::PipeConnect(platform::PipeSocketPath()));
        int closed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (closed < static_cast<int>(connections.size()) && std::chrono::steady_clock::now() < deadline) {
            closed = 0;
            for (auto& c : connections) {
                pollfd p{c.Fd(), POLLIN, 0};
                if (!c.Valid() || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)))) ++closed;
            }
            ::usleep(20000);
        }
        std::printf("%d\n", closed);
    } else if (command == "read" && argc == 4) {
        std::string value;
        std::printf("%s\n", RegReadString(argv[2], argv[3], value) ? value.c_str() : "unreadable");
    } else if (command == "readdword" && argc == 4) {
        DWORD value = 0;
        if (RegReadDword(argv[2], argv[3], value))
            std::printf("%u\n", static_cast<unsigned>(value));
        else
            std::printf("unreadable\n");
    } else if (command == "hold" && argc == 3) {
        int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        std::printf("%s\n", fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held" : "refused");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    } else {
        return 2;
    }
    return 0;
}
