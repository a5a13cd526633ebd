// tarvel-fake-cloud ADDRESS SCENARIO.json
// Runs the fake cloud server on ADDRESS (ports from the kernel, printed first, one line per role) until
// interrupted, printing one line per request.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "tests/fakes/FakeCloudServer.h"

int main(int argc, char** argv)
{
    using namespace tarvel::fake;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS SCENARIO.json\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        FakeCloudServer server(FakeCloudScenario::Load(argv[2]), argv[1]);
        std::mutex printMutex;
        server.SetObserver([&](const FakeCloudRequest& r) {
            std::lock_guard lock(printMutex);
            std::printf("%s %s %s -> %d (%lld body bytes)\n", CloudRoleName(r.role), r.method.c_str(),
                        r.target.c_str(), r.status, static_cast<long long>(r.bodySize));
            std::fflush(stdout);
        });
        for (CloudRole role : kCloudRoles)
            std::printf("%s %s\n", CloudRoleName(role), server.Url(role).c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvel-fake-cloud: %s\n", e.what());
        return 1;
    }
    return 0;
}
