// tarvel-demo-setup: what scripts/run.sh needs to bring the agent up on the embedded demo and to
// hand over from it to a company server. Run as the desktop user it sees what that user's agent
// sees (the user's own settings first, then the machine-wide ones); run as root, the machine-wide
// settings, which an administrator sets.
//
//   tarvel-demo-setup status               prints "account=<last account>", "server=<its Server1>"
//                                          and "local=<LocalFolderPath>" (empty: not stored)
//   tarvel-demo-setup enrol SERVER ACCOUNT enrols the account as the enrolment dialog does (the
//                                          "enable" request, then the stores through Kestrand),
//                                          without the LAN search, which would broadcast
//   tarvel-demo-setup last-account ACCOUNT makes an enrolled account the last one, through Kestrand
//   tarvel-demo-setup ca-file              prints the machine's CAFile value (nothing when unset)
//   tarvel-demo-setup ca-file clear        removes it (root: the service never writes it)
//
// Exit status 0 when done, 1 on failure (the reason on standard error), 2 for bad arguments.

#include "Common/config/ZQ_Config.h"
#include "agent/core/RegistrySettings.h"
#include "agent/dialoglogic/EnrolmentSequence.h"
#include "Common/util/Utils.h"
#include "platform/registry/WinRegistryKey.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <string>

using tarvel::platform::WinRegistryKey;

namespace {

constexpr const char* kProductKey = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";

int Usage()
{
    std::fprintf(stderr,
                 "usage: tarvel-demo-setup status | enrol SERVER ACCOUNT | last-account ACCOUNT | ca-file [clear]\n");
    return 2;
}

int Status()
{
    std::string account, first, second;
    GetLastAccount(account);
    if (!account.empty()) GetServerUrl(account, first, second);
    // As stored: reading it through the agent's settings would store the default.
    std::string local;
    RegReadString(settings::kProductKey, "LocalFolderPath", local);
    std::printf("account=%s\nserver=%s\nlocal=%s\n", account.c_str(), first.c_str(), local.c_str());
    return 0;
}

int LastAccount(const std::string& account)
{
    std::string first, second;
    if (!GetServerUrl(account, first, second) || first.empty()) {
        std::fprintf(stderr, "tarvel-demo-setup: %s is not enrolled\n", account.c_str());
        return 1;
    }
    if (!SetLastAccount(account)) {
        std::fprintf(stderr, "tarvel-demo-setup: the last account could not be stored\n");
        return 1;
    }
    return 0;
}

int Enrol(const std::string& server, const std::string& account)
{
    const forms::EnableOutcome outcome =
        forms::EnableAccount(Utf8ToWide(account), forms::ChosenServers{Utf8ToWide(server), L""});
    if (outcome.step != forms::EnableOutcome::Step::Enabled) {
        std::fprintf(stderr, "tarvel-demo-setup: enrolment failed: %s\n", WideToUtf8(outcome.message).c_str());
        return 1;
    }
    if (!outcome.message.empty()) std::printf("%s\n", WideToUtf8(outcome.message).c_str());
    return 0;
}

int CaFile(int argc, char** argv)
{
    try {
        if (argc == 2) {
            WinRegistryKey key(kProductKey, true);
            if (key.exists() && key.exists("CAFile")) std::printf("%s\n", key.getString("CAFile").c_str());
            return 0;
        }
        if (argc != 3 || std::string(argv[2]) != "clear") return Usage();
        WinRegistryKey key(kProductKey, false);
        if (key.exists() && key.exists("CAFile")) key.deleteValue("CAFile");
        return 0;
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "tarvel-demo-setup: %s\n", e.displayText().c_str());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "status" && argc == 2) return Status();
    if (command == "enrol" && argc == 4) return Enrol(argv[2], argv[3]);
    if (command == "last-account" && argc == 3) return LastAccount(argv[2]);
    if (command == "ca-file" && argc >= 2 && argc <= 3) return CaFile(argc, argv);
    return Usage();
}
