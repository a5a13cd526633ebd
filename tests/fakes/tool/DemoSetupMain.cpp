// tarvel-demo-setup: what scripts/run.sh needs to bring the agent up on the embedded demo.
//
//   tarvel-demo-setup status               prints "account=<last account>" and "server=<its Server1>"
//   tarvel-demo-setup enrol SERVER ACCOUNT enrols the account as the enrolment dialog does (the
//                                          "enable" request, then the stores through Kestrand),
//                                          without the LAN search, which would broadcast
//   tarvel-demo-setup ca-file              prints the machine's CAFile value (nothing when unset)
//   tarvel-demo-setup ca-file set PATH     sets it (root: written into the store, as the service
//                                          never writes it)
//   tarvel-demo-setup ca-file clear        removes it
//
// Exit status 0 when done, 1 on failure (the reason on standard error), 2 for bad arguments.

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
    std::fprintf(stderr, "usage: tarvel-demo-setup status | enrol SERVER ACCOUNT | ca-file [set PATH | clear]\n");
    return 2;
}

int Status()
{
    std::string account, first, second;
    GetLastAccount(account);
    if (!account.empty()) GetServerUrl(account, first, second);
    std::printf("account=%s\nserver=%s\n", account.c_str(), first.c_str());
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
        const std::string command = argv[2];
        WinRegistryKey key(kProductKey, false);
        if (command == "set" && argc == 4) {
            key.setString("CAFile", argv[3]);
        } else if (command == "clear" && argc == 3) {
            if (key.exists() && key.exists("CAFile")) key.deleteValue("CAFile");
        } else {
            return Usage();
        }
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
    if (command == "ca-file" && argc >= 2 && argc <= 4) return CaFile(argc, argv);
    return Usage();
}
