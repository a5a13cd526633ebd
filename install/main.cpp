// tarvel-install-registry register|unregister UNINSTALLER
//
// Records an installation in the machine's registry (the install runs it once every file is in
// place) or takes the record back (the uninstaller runs it before it removes anything). Exit status
// 0 when done, 1 when the registry could not be changed or the path is refused, 2 for bad arguments.

#include "install/InstallRecord.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string command = argc == 3 ? argv[1] : "";
    if (command != "register" && command != "unregister") {
        std::fprintf(stderr, "usage: tarvel-install-registry register|unregister UNINSTALLER\n");
        return 2;
    }
    std::string error, note;
    const bool done = command == "register" ? tarvel::install::RegisterInstallation(argv[2], error)
                                            : tarvel::install::UnregisterInstallation(argv[2], note, error);
    if (!done) {
        std::fprintf(stderr, "tarvel-install-registry: %s\n", error.c_str());
        return 1;
    }
    if (!note.empty()) std::printf("tarvel-install-registry: %s\n", note.c_str());
    return 0;
}
