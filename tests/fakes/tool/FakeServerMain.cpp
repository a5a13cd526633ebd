// tarvel-fake-server ADDRESS SCENARIO.json
// Runs the fake company server on ADDRESS:8443 until interrupted, printing one line per request.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "tests/fakes/FakeCompanyServer.h"

int main(int argc, char** argv)
{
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
        tarvel::fake::FakeCompanyServer server(argv[1], tarvel::fake::FakeScenario::Load(argv[2]));
        std::mutex printMutex;
        server.SetObserver([&](const tarvel::fake::FakeRequest& r) {
            std::lock_guard lock(printMutex);
            std::printf("%s %s operation=%s user=%s\n", r.method.c_str(), r.target.c_str(),
                        r.Field("operation").c_str(), r.Field("user_name").c_str());
            std::fflush(stdout);
        });
        std::printf("listening on %s\n", server.Url().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvel-fake-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
