// Upload and download of one large file through the Dropbox, Google Drive and OneDrive clients against tarvel-fake-cloud running
// in its own process, beside the same transfer by Debian's curl (which, like the clients, waits for
// no "100 Continue": the fake sends none, as the services need not). Each case runs in a fresh child
// process and prints MiB/s and the peak resident memory the transfer added (VmHWM for the client,
// the whole process's peak for curl).
//
//   bench_cloud [MiB]   (default 1024; everything lives in a temporary folder)

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/DropboxApi.h"
#include "cloud/GoogleDriveApi.h"
#include "cloud/OneDriveApi.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the calling process's peak resident set from /proc/self/status, in KiB, or returns -1 when
// no VmHWM line is found; atoll skips the spaces after the six-character label and stops at " kB".
long long VmHwmKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// Runs work in a fresh child; prints its throughput and the memory it added.
void InChild(const char* name, long long bytes, const std::function<bool()>& work)
{
    // Flushes before fork so that text still buffered in stdout is not written a second time by
    // the child.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child reads its own peak before and after the work, so the printed figure is only
        // the growth the work caused above the peak the child already had; work that stays below
        // that peak shows 0.
        long long before = VmHwmKiB();
        auto start = Clock::now();
        bool ok = work();
        // The time covers only the work, not the fork or the wait.
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        long long after = VmHwmKiB();
        std::printf("%-24s %s %8.1f MiB/s  peak memory added %7.1f MiB\n", name, ok ? "ok    " : "FAILED",
                    bytes / 1048576.0 / s, (after - before) / 1024.0);
        std::fflush(stdout);
        // _exit ends the child here; returning would carry it back into main, where it would run
        // the remaining cases a second time and remove the temporary folder. The parent only reaps
        // the child and never reads its exit code, so the printed line is the only result.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// Runs curl with these arguments and prints its throughput and its whole peak memory.
void Curl(const char* name, long long bytes, const std::vector<std::string>& args)
{
    std::fflush(stdout);
    // Here the clock starts before fork, so the figure includes starting curl and its TLS setup.
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps curl and returns its resource usage; on Linux ru_maxrss is the child's peak
    // resident size in KiB, hence the division by 1024.
    wait4(pid, &status, 0, &usage);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // A curl that could not be executed exits with 127 from the child and so counts as FAILED.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("%-24s %s %8.1f MiB/s  peak memory (whole) %7.1f MiB\n", name, ok ? "ok    " : "FAILED",
                bytes / 1048576.0 / s, usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    // The size is given in MiB and shifted into bytes; for the default of 1024, bytes is
    // 1073741824.
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long bytes = mib << 20;
    tarvel::test::TempDir dir("cloud-bench");
    tarvel::test::TestCa ca(dir.path());
    const auto cert = ca.Issue("server");

    // The file to upload: real bytes on disk, not a sparse file.
    const fs::path local = dir / "upload.bin";
    {
        std::ofstream out(local, std::ios::binary);
        // One 1 MiB buffer is refilled at each step with the fake's pattern byte for each absolute
        // offset, so the uploaded file follows the same pattern as the fake's /big.bin over the
        // same length.
        std::string piece(1 << 20, '\0');
        for (long long at = 0; at < bytes; at += static_cast<long long>(piece.size())) {
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(tarvel::fake::CloudPatternByte(at + i));
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    // The scenario gives the fake the test CA's certificate and key and sets liveUploadLimit to
    // the file size plus 1 MiB (1074790400 for 1024 MiB). It has one account with token bench,
    // which holds /big.bin (file.big for OneDrive, big1 for Google Drive) and the folder folder.up
    // that the OneDrive upload targets.
    std::ofstream(dir / "scenario.json") << "{\"cert\":\"" << cert.certFile.string() << "\",\"key\":\""
                                         << cert.keyFile.string()
                                         << "\",\"holdLimit\":0,\"recordLimit\":0,\"liveUploadLimit\":"
                                         << (bytes + (1 << 20))
                                         << ",\"accounts\":[{\"token\":\"bench\","
                                            "\"files\":[{\"path\":\"/big.bin\",\"liveId\":\"file.big\",\"googleId\":\"big1\",\"pattern\":"
                                         << bytes << "},{\"path\":\"/live-up\",\"folder\":true,\"liveId\":\"folder.up\"}]}]}";

    const fs::path out = dir / "fake.txt";
    pid_t fake = fork();
    if (fake == 0) {
        // The fake's stdout goes to fake.txt, which the parent polls for the addresses the fake
        // listens on.
        std::freopen(out.c_str(), "w", stdout);
        execl(TARVEL_FAKE_CLOUD, TARVEL_FAKE_CLOUD, "127.0.0.1", (dir / "scenario.json").c_str(), nullptr);
        _exit(127);
    }
    std::string api, content, live, google;
    // Polls every 50 ms, at most 600 times (about 30 seconds), and re-reads the whole file each
    // time as whitespace-separated role and URL pairs until all four roles have a URL.
    for (int i = 0; i < 600 && (api.empty() || content.empty() || live.empty() || google.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out);
        std::string role, url;
        while (in >> role >> url) {
            if (role == "dropbox-api") api = url;
            if (role == "dropbox-content") content = url;
            if (role == "live-api") live = url;
            if (role == "google-api") google = url;
        }
    }
    if (api.empty() || content.empty() || live.empty() || google.empty()) {
        std::fprintf(stderr, "bench_cloud: the fake did not start\n");
        // The fake is stopped and reaped before returning, so it is not left running.
        kill(fake, SIGTERM);
        waitpid(fake, nullptr, 0);
        return 1;
    }
    // These are set in the parent before any case forks, so every child inherits them.
    setenv("TARVEL_CA_FILE", ca.certFile().c_str(), 1);
    setenv("TARVEL_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    setenv("TARVEL_DROPBOX_API_URL", api.c_str(), 1);
    setenv("TARVEL_DROPBOX_CONTENT_URL", content.c_str(), 1);
    setenv("TARVEL_ONEDRIVE_API_URL", live.c_str(), 1);
    setenv("TARVEL_GOOGLE_API_URL", google.c_str(), 1);
    // curl honours these proxy variables; clearing them keeps its requests going straight to the
    // fake on 127.0.0.1.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");

    std::printf("transfer of %lld MiB against tarvel-fake-cloud\n", mib);
    InChild("client upload", bytes, [&] {
        CDropboxApi client;
        client.SetAccessToken(L"bench");
        return client.UploadFile(L"/up", local.wstring()) == 0;
    });
    InChild("client download", bytes, [&] {
        CDropboxApi client;
        client.SetAccessToken(L"bench");
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        // A download counts only with status 0 and exactly the expected number of bytes; the
        // caller frees the returned buffer with delete[] whether or not it counted.
        bool ok = client.Download(L"/big.bin", size, buffer) == 0 && size == bytes;
        delete[] buffer;
        return ok;
    });
    const std::string caFile = ca.certFile().string();
    // The empty "Expect:" header stops curl from sending Expect: 100-continue, so it sends the
    // body at once.
    Curl("curl upload (one body)", bytes,
         {"curl", "-sS", "-o", "/dev/null", "--cacert", caFile, "-X", "POST", "-T", local.string(), "-H",
          "Authorization: Bearer bench", "-H", "Content-Type: application/octet-stream", "-H",
          "Dropbox-API-Arg: {\"close\":false}", "-H", "Expect:", content + "/2/files/upload_session/start"});
    Curl("curl download", bytes,
         {"curl", "-sS", "-o", "/dev/null", "--cacert", caFile, "-X", "POST", "-H", "Authorization: Bearer bench", "-H",
          "Dropbox-API-Arg: {\"path\":\"/big.bin\"}", content + "/2/files/download"});

    InChild("onedrive upload", bytes, [&] {
        COneDriveApi client;
        client.SetAccessToken(L"bench");
        const int rc = client.UploadFile(L"folder.up", local.wstring());
        // On failure, the status and the client's error text go to stderr next to the FAILED line.
        if (rc) std::fprintf(stderr, "onedrive upload: %d %ls\n", rc, client.errorText.c_str());
        return rc == 0;
    });
    InChild("onedrive download", bytes, [&] {
        COneDriveApi client;
        client.SetAccessToken(L"bench");
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        bool ok = client.Download(L"file.big", size, buffer) == 0 && size == bytes;
        delete[] buffer;
        return ok;
    });
    Curl("curl onedrive upload", bytes,
         {"curl", "-sS", "-o", "/dev/null", "--cacert", caFile, "-T", local.string(), "-H",
          "Authorization: Bearer bench", "-H", "Expect:", live + "/v5.0/folder.up/files/curl.bin?overwrite=true"});
    // -L makes curl follow any redirect from the content URL.
    Curl("curl onedrive download", bytes,
         {"curl", "-sS", "-L", "-o", "/dev/null", "--cacert", caFile, live + "/v5.0/file.big/content?access_token=bench"});

    InChild("google client upload", bytes, [&] {
        CGoogleDriveApi client;
        client.SetAccessToken(L"bench");
        return client.UploadFile(L"root", local.wstring()) == 0;
    });
    InChild("google client download", bytes, [&] {
        CGoogleDriveApi client;
        client.SetAccessToken(L"bench");
        std::int64_t size = 0;
        BYTE* buffer = nullptr;
        bool ok = client.Download(L"big1", size, buffer) == 0 && size == bytes;
        delete[] buffer;
        return ok;
    });
    // curl sends the file as one body to the upload endpoint (the fake reads it all, then refuses
    // its framing), and fetches the download URL.
    Curl("curl google upload", bytes,
         {"curl", "-sS", "-o", "/dev/null", "--cacert", caFile, "-X", "POST", "-T", local.string(), "-H",
          "Authorization: Bearer bench", "-H", "Content-Type: multipart/related; boundary=foo_bar_baz", "-H",
          "Expect:", google + "/upload/drive/v2/files?uploadType=multipart"});
    Curl("curl google download", bytes,
         {"curl", "-sS", "-o", "/dev/null", "--cacert", caFile, "-H", "Authorization: Bearer bench",
          google + "/drive/v2/files/big1?alt=media&source=downloadUrl"});

    // The fake is terminated and reaped only after every case has finished.
    kill(fake, SIGTERM);
    waitpid(fake, nullptr, 0);
    return 0;
}
