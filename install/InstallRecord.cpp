/*
 * Builds the UninstallString value from a resolved, quoted uninstaller path and records it under
 * the uninstall key through WinRegistryKey. Registry exceptions become false, with their text in
 * `error`. Unregistering removes the value only while it equals the value this uninstaller would
 * get today. It removes the key only when no value and no subkey remain.
 */
#include "install/InstallRecord.h"

#include "Common/config/ZQ_Config.h"
#include "platform/registry/WinRegistryKey.h"
#include "platform/sys/WholeFiles.h"

#include <Poco/Exception.h>

#include <cstdlib>
#include <stdexcept>

namespace tarvel::install {

const char* const kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel";

namespace {

constexpr const char* kValueName = "UninstallString";

// The uninstall key under HKEY_LOCAL_MACHINE, in the form WinRegistryKey takes.
std::string KeyName()
{
    return "HKEY_LOCAL_MACHINE\\" + std::string(kUninstallKey);
}

} // namespace

std::optional<std::string> UninstallValue(const std::string& uninstaller, std::string& error)
{
    const auto resolvedPath = platform::sys::ResolvedPath(uninstaller);
    if (!resolvedPath) {
        error = uninstaller + ": cannot resolve the path";
        return std::nullopt;
    }
    const std::string& resolved = *resolvedPath;
    if (!platform::sys::IsRegularFile(resolved)) {
        error = resolved + ": not a file";
        return std::nullopt;
    }
    try {
        (void)ConfigUtf8ToWide(resolved);
    } catch (const std::range_error&) {
        error = resolved + ": the path is not UTF-8 text";
        return std::nullopt;
    }
    // Quoted, so "/opt/t/uninstall" becomes "\"/opt/t/uninstall\"". This is also the exact text
    // UnregisterInstallation compares against.
    return "\"" + resolved + "\"";
}

bool RegisterInstallation(const std::string& uninstaller, std::string& error)
{
    auto value = UninstallValue(uninstaller, error);
    if (!value) return false;
    try {
        platform::WinRegistryKey key(KeyName());
        key.setString(kValueName, *value);
        return true;
    } catch (const Poco::Exception& e) {
        error = "cannot write the registry: " + e.displayText();
        return false;
    }
}

bool UnregisterInstallation(const std::string& uninstaller, std::string& note, std::string& error)
{
    std::string ignored;
    // The reason is dropped. An uninstaller that no longer resolves gives nullopt, so any stored
    // value is then treated as another installation's and kept.
    const auto ours = UninstallValue(uninstaller, ignored);
    try {
        platform::WinRegistryKey key(KeyName(), true);
        if (!key.exists()) {
            note = "no installation is recorded";
            return true;
        }
        if (key.exists(kValueName)) {
            // A value that is not a string, or whose text differs, stays and is reported as
            // another installation's. This is still success.
            if (key.type(kValueName) != platform::WinRegistryKey::REGT_STRING || !ours ||
                key.getString(kValueName) != *ours) {
                note = "the record names another installation; it stays";
                return true;
            }
            platform::WinRegistryKey writable(KeyName());
            writable.deleteValue(kValueName);
        }
        platform::WinRegistryKey::Values values;
        platform::WinRegistryKey::Keys subKeys;
        key.values(values);
        key.subKeys(subKeys);
        // The key is deleted only when it is empty after the value is gone. Any other value or
        // subkey keeps it.
        if (values.empty() && subKeys.empty()) {
            platform::WinRegistryKey writable(KeyName());
            writable.deleteKey();
        } else {
            note = "other values of the uninstall key stay";
        }
        return true;
    } catch (const Poco::Exception& e) {
        error = "cannot change the registry: " + e.displayText();
        return false;
    }
}

} // namespace tarvel::install
