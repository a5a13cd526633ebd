#pragma once
// The installation's record in the machine's registry: the uninstall key's "UninstallString", which
// names the uninstaller. The service allows the agent's error logs only in the folder that value
// names, and the agent finds its own folder through /proc/self/exe, which has every link resolved;
// so the value is written with every link resolved too, or the two would never meet.

#include <optional>
#include <string>

namespace tarvel::install {

// "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvel" under HKEY_LOCAL_MACHINE.
extern const char* const kUninstallKey;

// The value that names an uninstaller: its absolute path with every link resolved, in double
// quotes. nullopt, with the reason in `error`, when the file cannot be resolved, is not a regular
// file, or its path is not UTF-8 (the service and the agent read the value as UTF-8 text).
std::optional<std::string> UninstallValue(const std::string& uninstaller, std::string& error);

// Writes "UninstallString" for the uninstaller. False, with the reason in `error`, when the path is
// refused (above) or the registry cannot be written.
bool RegisterInstallation(const std::string& uninstaller, std::string& error);

// Takes back what RegisterInstallation wrote: "UninstallString" goes only while it still names this
// uninstaller (a later installation elsewhere keeps its record), and the key goes only when nothing
// else is left in it (the agent keeps the chosen language there). `note` says what was left and why.
// False, with the reason in `error`, only when the registry cannot be read or written.
bool UnregisterInstallation(const std::string& uninstaller, std::string& note, std::string& error);

} // namespace tarvel::install
