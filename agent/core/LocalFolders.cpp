/*
 * Builds and guards the agent's local paths: the cache and safe folders under the local folder,
 * each account's folder in the data folder, and the folder icon file. It also reads, writes,
 * destroys and decrypts the outdoor profile copy, and opens folders in the file manager. Every
 * path made from an account goes through IsUsableAccountName first. The local folder must pass
 * OwnFolderError before a private subfolder is made in it. Folder opening runs on detached threads
 * that share currentOpener and the runningOpeners count under openerMutex, and
 * WaitForFolderOpeners waits on that count.
 */
#include "agent/core/LocalFolders.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/pipeclient/ServiceLib.h"
#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/OutdoorProfileKey.h"
#include "agent/core/RegistrySettings.h"
#include "platform/desktop/DesktopSystem.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace desktop = platform::desktop;

namespace {

constexpr char kOfflineProfileName[] = "_OfflineProfile.dat";
// The local folder may be listed by others (its icon file is no secret), never written.
constexpr unsigned kLocalFolderMode = 0755;

void LogFailure(const char* function, int line)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, function, line);
}

void LogCode(const char* function, int line, int code)
{
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, function, line, code);
}

std::string Join(std::string folder, const std::string& name)
{
    // "a" and "b" give "a/b", and "a/" and "b" give the same result, so callers need not know
    // whether a folder ends with "/".
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder + name;
}

// The account's folder in the data folder, or empty (logged) for a name that may not make a path.
std::string AccountDataFolder(const char* function, int line, const std::string& account)
{
    const std::string& data = AppData().dataFolder;
    // The account is checked before joining, so a name such as ".." never becomes a path.
    if (!IsUsableAccountName(account) || data.empty()) {
        LogFailure(function, line);
        return {};
    }
    return Join(data, account);
}

// Lists "desktop.ini" in the folder's ".hidden" unless it is listed already.
void HideDesktopIni(const std::string& folder)
{
    const std::wstring hidden = Utf8ToWide(Join(folder, ".hidden"));
    std::string listed;
    unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (ReadFileData(hidden, &bytes, &length)) {
        listed.assign(reinterpret_cast<const char*>(bytes), length);
        delete[] bytes;
    }
    std::size_t start = 0;
    // Each line of the file is compared whole. A final line without "\n" is still checked, because
    // end falls back to the size of the text. An empty or missing file makes one pass and finds
    // nothing.
    while (start <= listed.size()) {
        std::size_t end = listed.find('\n', start);
        if (end == std::string::npos) end = listed.size();
        if (listed.compare(start, end - start, "desktop.ini") == 0) return;
        start = end + 1;
    }
    // A newline is added first when the file's last line is unterminated, so the new entry is not
    // glued onto it.
    std::string line = (!listed.empty() && listed.back() != '\n' ? "\n" : "") + std::string("desktop.ini\n");
    if (!AppendFileData(hidden, reinterpret_cast<const unsigned char*>(line.data()), line.size()))
        LogFailure("CreateDesktopIni", __LINE__);
}

// Local folder + "/" + name, made private; empty when either cannot be had. Both must be the
// user's own: a folder another user made or can write would hand that user the files put there.
std::string LocalSubfolder(const char* function, int line, const std::string& name)
{
    std::string local;
    GetLocalFolderPath(local);
    if (local.empty()) {
        LogFailure(function, line);
        return {};
    }
    // The shared local folder is only checked here, at 0755; only the named subfolder is made
    // private at 0700.
    if (int error = desktop::OwnFolderError(local, kLocalFolderMode)) {
        LogCode(function, line, error);
        return {};
    }
    std::string path = Join(local, name);
    if (int error = desktop::MakeOwnFolder(path, 0700)) {
        LogCode(function, line, error);
        return {};
    }
    return path;
}

// -------------------------------------------------------------------------------------------------
// Opening folders

std::mutex openerMutex;
FolderOpener currentOpener;
std::condition_variable openersDone;
int runningOpeners = 0;

void DefaultOpener(const std::string& path)
{
    desktop::RunProgram({"xdg-open", path});
}

bool ReadyToOpen(const std::string& path)
{
    if (!desktop::PathExists(path)) return false;
    // A path counts as not ready only while it is an empty folder that is no mount point. A file,
    // or a folder with entries, counts as ready at once.
    return !(desktop::IsFolder(path) && desktop::IsEmptyFolder(path) && !desktop::IsMountPoint(path));
}

void OpenWhenReady(const std::string& path)
{
    // The first check comes after the first 300 ms sleep, so ten failed tries take about 3 s.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RefreshExplorerWindows();
        if (!ReadyToOpen(path)) continue;
        FolderOpener opener;
        {
            std::lock_guard lock(openerMutex);
            // The opener is copied under the lock and called outside it, so a slow opener does not
            // hold up SetFolderOpener or the other opening threads.
            opener = currentOpener;
        }
        if (opener)
            opener(path);
        else
            DefaultOpener(path);
        return;
    }
}

} // namespace

bool IsUsableAccountName(const std::string& account)
{
    if (account.empty() || account == "." || account == "..") return false;
    for (unsigned char c : account) {
        // Bytes of 0x80 and above pass, so UTF-8 names are accepted.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool GetCacheFolderPath(std::wstring& path)
{
    path.clear();
    std::string cache = LocalSubfolder("GetCacheFolderPath", __LINE__, "Cache");
    if (cache.empty()) return false;
    path = Utf8ToWide(cache);
    return true;
}

bool GetMySafeboxFolderPath(const std::string& account, std::wstring& path)
{
    // The account is checked before the MySafebox folder is made, so a refused name creates
    // nothing.
    if (!IsUsableAccountName(account)) {
        LogFailure("GetMySafeboxFolderPath", __LINE__);
        return false;
    }
    std::string safes = LocalSubfolder("GetMySafeboxFolderPath", __LINE__, "MySafebox");
    if (safes.empty()) return false;
    std::string folder = Join(safes, account);
    if (int error = desktop::MakeOwnFolder(folder, 0700)) {
        LogCode("GetMySafeboxFolderPath", __LINE__, error);
        return false;
    }
    path = Utf8ToWide(folder);
    return true;
}

bool CreateDesktopIni(const std::string& path)
{
    if (path.empty()) {
        LogFailure("CreateDesktopIni", __LINE__);
        return false;
    }
    std::string folder = path;
    // Only one trailing "/" is removed, and "/" itself is kept whole.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Nothing goes into a folder that is not the user's own, the icon file included.
    if (int error = desktop::MakeOwnFolder(folder, kLocalFolderMode)) {
        LogCode("CreateDesktopIni", __LINE__, error);
        return false;
    }
    const std::string content =
        "[.ShellClassInfo]\r\nIconFile=" + AppData().exePath + "\r\nIconIndex=0\r\n";
    const std::wstring file = Utf8ToWide(Join(folder, "desktop.ini"));
    // KRD_FileWriteData takes its length as an unsigned short. A longer text, which only a very
    // long exePath could make, is not sent; it is logged as PipeResultRefused.
    int result = content.size() <= 0xFFFF
                     ? KRD_FileWriteData(file.c_str(), reinterpret_cast<const unsigned char*>(content.data()),
                                         static_cast<unsigned short>(content.size()))
                     : tarvel::pipe::PipeResultRefused;
    if (result != tarvel::pipe::PipeResultDone)
        LogCode("CreateDesktopIni", __LINE__, result);
    else
        HideDesktopIni(folder);
    // Any failure to write the icon file has already been logged, and the answer is still true.
    return true;
}

bool SetOfflineUserProfile(const std::string& account, const std::string& text)
{
    std::string folder = AccountDataFolder("SetOfflineUserProfile", __LINE__, account);
    if (folder.empty()) return false;
    const std::string file = Join(folder, kOfflineProfileName);
    if (!text.empty()) {
        // The private folders are made on demand, so the first stored copy also creates the
        // account's folder.
        if (!desktop::MakePrivateFolders(folder) || !desktop::ReplaceFile(file, text.data(), text.size(), 0600)) {
            LogFailure("SetOfflineUserProfile", __LINE__);
            return false;
        }
        return true;
    }
    if (desktop::PathExists(file)) {
        // What a later reader of the freed blocks finds is random digits, not the profile.
        unsigned char random[32];
        FillRandomBytes(random, sizeof random);
        std::string noise;
        BytesToHexString(random, noise);
        // The overwrite is the hex text of 32 random bytes, and its result is not checked; only
        // RemoveFile decides the answer.
        desktop::OverwriteFile(file, noise.data(), noise.size());
    }
    if (!desktop::RemoveFile(file)) {
        LogFailure("SetOfflineUserProfile", __LINE__);
        return false;
    }
    return true;
}

bool GetOfflineUserProfile(const std::string& account, std::string& text)
{
    std::string folder = AccountDataFolder("GetOfflineUserProfile", __LINE__, account);
    if (folder.empty()) return false;
    unsigned char* bytes = nullptr;
    std::size_t length = 0;
    // A missing copy counts as a failure and is logged like any read error.
    if (!ReadFileData(Join(folder, kOfflineProfileName), &bytes, &length)) {
        LogFailure("GetOfflineUserProfile", __LINE__);
        return false;
    }
    text.assign(reinterpret_cast<const char*>(bytes), length);
    delete[] bytes;
    return true;
}

bool DecryptOfflineUserProfile(const char* password, const char* text, std::string& out)
{
    if (!password || !text || !*password || !*text) {
        LogFailure("DecryptOfflineUserProfile", __LINE__);
        return false;
    }
    BYTE key[32];
    // The AES-256 key is the 32-byte SHA-256 digest of the password's bytes, without their
    // terminator.
    if (int rc = Sha256Buffer(reinterpret_cast<const BYTE*>(password), static_cast<DWORD>(std::strlen(password)), key);
        rc != 0) {
        LogCode("DecryptOfflineUserProfile", __LINE__, rc);
        return false;
    }
    unsigned char* cipher = nullptr;
    std::size_t cipherLength = 0;
    if (!Base64DecodeToBuffer(text, std::strlen(text), &cipher, &cipherLength, true)) {
        LogFailure("DecryptOfflineUserProfile", __LINE__);
        return false;
    }
    // The decoded buffer is released by the unique_ptr on every return path from here on.
    std::unique_ptr<unsigned char[]> cipherOwner(cipher);
    BYTE* plain = nullptr;
    DWORD plainLength = 0;
    if (int rc = AesCbcDecryptBuffer(key, reinterpret_cast<const BYTE*>(kOutdoorProfileIv), cipher,
                                     static_cast<DWORD>(cipherLength), &plain, &plainLength);
        rc != 0) {
        LogCode("DecryptOfflineUserProfile", __LINE__, rc);
        return false;
    }
    std::unique_ptr<BYTE[]> plainOwner(plain);
    const char* chars = reinterpret_cast<const char*>(plain);
    // The plain text ends at its first NUL byte or at plainLength, whichever comes first. Only a
    // successful run appends to out.
    out.append(chars, strnlen(chars, plainLength));
    return true;
}

void OpenFolderInExplorer(const wchar_t* path)
{
    if (!path) return;
    std::string copy = WideToUtf8(path);
    {
        std::lock_guard lock(openerMutex);
        // The count rises before the thread starts, so WaitForFolderOpeners cannot see zero while
        // a thread is still pending.
        ++runningOpeners;
    }
    // The path is converted before the thread starts, so the caller's buffer need not outlive this
    // call.
    std::thread([copy = std::move(copy)] {
        OpenWhenReady(copy);
        std::lock_guard lock(openerMutex);
        --runningOpeners;
        // notify_all wakes every waiter, and each one then rechecks that the count is zero.
        openersDone.notify_all();
    }).detach();
}

FolderOpener SetFolderOpener(FolderOpener opener)
{
    std::lock_guard lock(openerMutex);
    return std::exchange(currentOpener, std::move(opener));
}

bool WaitForFolderOpeners(std::chrono::milliseconds limit)
{
    std::unique_lock lock(openerMutex);
    return openersDone.wait_for(lock, limit, [] { return runningOpeners == 0; });
}
