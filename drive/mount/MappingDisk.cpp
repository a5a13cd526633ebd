#include "drive/mount/MappingDisk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Common/util/Utils.h"
#include "drive/host/DriveProtocol.h"
#include "drive/mount/DokanMount.h"
#include "drive/mount/ShellLink.h"
#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/FileApi.h"
#include "platform/mounttable/MountTable.h"
#include "platform/process/HelperProcess.h"
#include "platform/sys/Memory.h"
#include "platform/win/Win32Error.h"

namespace fs = std::filesystem;

namespace proc = tarvel::platform;
namespace host = tarvel::drivehost;
using namespace std::chrono_literals;

namespace {

// Lines a drive killed before its unmount left behind: this folder under another label (the label
// comes from the server and may have changed), and letter folders of the mount base that no longer
// hold a volume. Dead volumes of this drive at letter folders are detached first, so their letters
// are free again and their lines go too. Every other line is somebody else's and stays.
void RemoveStaleBookmarks(const fs::path& folder, const std::wstring& label)
{
    std::error_code ec;
    const fs::path mountBase = GetMountBaseFolder();
    const fs::path base = fs::absolute(mountBase, ec).lexically_normal();
    const fs::path realBase = fs::canonical(base, ec);
    const bool haveBase = !mountBase.empty() && !ec;
    if (haveBase) {
        // This drive's own folder was seen to before its volume started.
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
            if (GetDriveLetterFolder(letter).lexically_normal() != folder.lexically_normal())
                ReleaseDeadDriveVolume(std::wstring(1, letter));
    }
    const std::string line = MakeBookmarkLine(folder, label);
    const fs::path mine = BookmarkFolder(line);
    const int error = RemoveBookmarksIf(
        [&](const fs::path& marked) {
            if (marked == mine) return true;
            const std::string name = marked.filename().string();
            const bool letterFolder = haveBase && marked.parent_path() == base && name.size() == 1 &&
                                      name[0] >= 'A' && name[0] <= 'Z';
            // The mount table only: a hung volume there must not hold the mount.
            return letterFolder && !tarvel::platform::IsMountPoint((realBase / name).string());
        },
        line);
    if (error != 0) DebugPrintA("stale bookmarks not removed: %d\n", error);
}


// How long a key replacement waits for the helper's answer.
constexpr auto kKeyAnswerBound = 15s;
// How long Unmount waits for the helper to end its volume (the helper itself gives the volume 15 s
// and then stores the queued access records) before it kills the helper.
constexpr auto kHelperEndBound = 45s;
// How long the helper may take to exit once its socket has closed.
constexpr auto kHelperExitBound = 30s;

std::string FindDriveHelper()
{
    if (const char* env = std::getenv("TARVEL_DRIVE_HELPER"); env && *env) return env;
    const std::string folder = proc::ProgramFolder();
    if (!folder.empty()) {
        // Beside the program, then where an install puts it relative to the program (which lies in
        // the prefix itself; a program in the prefix's bin/ looks one level up), so that an install
        // moved to another prefix still finds its own helper; then the configured prefix.
        for (const std::string& candidate : {folder + "/tarvel-drive", folder + "/libexec/tarvel/tarvel-drive",
                                             folder + "/../libexec/tarvel/tarvel-drive"}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return fs::path(candidate).lexically_normal().string();
        }
    }
    return TARVEL_DRIVE_HELPER_INSTALLED;
}

// The folder as the mount table shows it: absolute, without "." or ".." or a trailing '/'.
std::string MountTableFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::path out = fs::absolute(folder, ec).lexically_normal();
    if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
    return out.string();
}

} // namespace

MappingDiskImp::MappingDiskImp(const std::wstring& mountPoint, const MappingDiskPara& para)
    : m_MountRootDirectory(mountPoint), m_Para(para)
{
    DebugPrintA("MappingDiskImp:\n");
    DebugPrintW(L"m_MountRootDirectory = %ls\n", m_MountRootDirectory.c_str());
}

MappingDiskImp::~MappingDiskImp()
{
    for (auto& box : m_Boxes) tarvel::platform::sys::WipeSecret(box.nameKey, sizeof box.nameKey);
}

bool MappingDiskImp::AddSafebox(const SafeboxData& box)
{
    SafeboxData copy = box;
    if (NormalizeSafebox(copy))
        m_Boxes.push_back(copy);
    else
        DebugPrintW(L"box refused: %ls\n", box.name.c_str());
    tarvel::platform::sys::WipeSecret(copy.nameKey, sizeof copy.nameKey);
    return true;
}

std::wstring MappingDiskImp::BoxNameOfFolder(const std::wstring& realPath) const
{
    auto trimmed = [](std::wstring path) {
        while (path.size() > 1 && path.back() == L'/') path.pop_back();
        return path;
    };
    const std::wstring wanted = trimmed(realPath);
    for (const SafeboxData& box : m_Boxes)
        if (trimmed(box.realPath) == wanted) return box.name;
    return {};
}

void MappingDiskImp::AddSafeboxes(const std::vector<SafeboxData>& boxes)
{
    // The helper publishes the drive's table; this object only keeps the list it sends.
    m_Boxes.reserve(m_Boxes.size() + boxes.size());
    for (const SafeboxData& box : boxes) AddSafebox(box);
}

void MappingDiskImp::AddLevelKey(int level, const std::vector<char>& keyText)
{
    m_Para.levelKeys.Insert(level, keyText);
    SendKeysToHelper();
}

bool MappingDiskImp::ReloadLevelKeys(const LevelKeyMap& keys)
{
    m_Para.levelKeys.Replace(keys);
    return SendKeysToHelper();
}

bool MappingDiskImp::SendKeysToHelper()
{
    std::uint32_t sequence = 0;
    {
        std::lock_guard send(m_SendMutex);
        // Before the setup went out, the setup carries the keys; without a helper there is no one to tell.
        if (m_Socket < 0 || !m_SetupSent) return true;
        sequence = ++m_KeySequence;
        host::Packet packet = host::EncodeLevelKeys(sequence, *m_Para.levelKeys.Snapshot());
        const bool sent = proc::SendPacket(m_Socket, packet.data(), packet.size());
        host::WipePacket(packet);
        if (!sent) return false;
    }
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, kKeyAnswerBound, [&] { return m_KeysTaken >= sequence || !m_Running; }) &&
           m_KeysTaken >= sequence;
}

std::wstring MappingDiskImp::GetMountRootDirectory() const
{
    std::lock_guard lock(m_Mutex);
    return m_MountRootDirectory;
}

bool MappingDiskImp::IsVolumeUp() const
{
    std::lock_guard lock(m_Mutex);
    return m_VolumeUp;
}

bool MappingDiskImp::IsStartingOrRunning() const
{
    std::lock_guard lock(m_Mutex);
    return m_Running;
}

std::string MappingDiskImp::LastEndReason() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastEndReason;
}

void MappingDiskImp::Finish(const std::string& reason)
{
    {
        std::lock_guard send(m_SendMutex);
        std::lock_guard lock(m_Mutex);
        proc::CloseDescriptor(m_Socket);
        m_Socket = -1;
        m_SetupSent = false;
        m_HelperPid = -1;
        m_Running = false;
        m_VolumeUp = false;
        m_LastEndReason = reason;
    }
    m_Changed.notify_all();
}

// What the helper said of its drive's end before it closed its socket.
struct MappingDiskImp::HelperEnd {
    bool ended = false; // it sent Ended
    std::int32_t result = DOKAN_ERROR;
    std::string why;
};

bool MappingDiskImp::PrepareMountFolder(const std::wstring& mountPoint, const fs::path& folder)
{
    // A drive killed with its watcher left its volume behind: the new one takes its place.
    ReleaseDeadDriveVolume(mountPoint);

    // Before the folder is made: it would otherwise be made inside a box's backing folder.
    if (auto box = BoxOverlappingMountFolder(folder, m_Boxes)) {
        std::fprintf(stderr, "the backing folder of box %s overlaps the mount folder %s\n", WideToUtf8(*box).c_str(),
                     folder.c_str());
        std::fflush(stderr);
        Finish("the backing folder of box " + WideToUtf8(*box) + " overlaps the mount folder");
        return false;
    }

    // A drive letter is served by a folder of its own here, so it is made like a folder mount point.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (fs::exists(folder, ec) || !fs::create_directories(folder, ec) || ec) {
            printfDokanError(DOKAN_MOUNT_POINT_ERROR);
            Finish("the mount folder cannot be made");
            return false;
        }
    }
    return true;
}

void MappingDiskImp::SendSetup(const proc::HelperProcess& helper, const std::wstring& mountPoint)
{
    std::lock_guard send(m_SendMutex);
    bool stop = false;
    {
        std::lock_guard lock(m_Mutex);
        m_Socket = helper.socket;
        m_HelperPid = helper.pid;
        stop = m_StopRequested;
    }
    // Never in arguments, the environment or a file: the keys exist only in the two processes.
    std::vector<host::Packet> setup;
    if (!stop) {
        setup.push_back(host::EncodeParameters(mountPoint, m_Para));
        setup.push_back(host::EncodeLevelKeys(0, *m_Para.levelKeys.Snapshot()));
        for (const auto& box : m_Boxes) setup.push_back(host::EncodeBox(box));
        setup.push_back(host::EncodeMount());
    } else {
        setup.push_back(host::EncodeUnmount());
    }
    for (auto& packet : setup) {
        // A helper that died at once shows as the end of its socket below.
        if (!proc::SendPacket(m_Socket, packet.data(), packet.size())) break;
    }
    for (auto& packet : setup) host::WipePacket(packet);
    m_SetupSent = true;
}

void MappingDiskImp::AddBookmarkOnce(const fs::path& folder)
{
    {
        std::lock_guard lock(m_Mutex);
        if (m_LinkCreated) return;
        m_LinkCreated = true;
        if (m_MountRootDirectory.size() == 1) m_MountRootDirectory += L':';
    }
    const fs::path bookmarks = GetBookmarksFile();
    RemoveStaleBookmarks(folder, m_Para.volumeLabel);
    int linkError = AddBookmark(folder, m_Para.volumeLabel);
    std::printf("%s %ls -> %s\n", bookmarks.c_str(), m_Para.volumeLabel.c_str(), folder.c_str());
    if (linkError == 0)
        std::printf("%s", kCreateLinkSuccess);
    else
        std::printf("createlink failed, hr code = %d\n", linkError);
    std::fflush(stdout);
}

MappingDiskImp::HelperEnd MappingDiskImp::ReadHelperMessages(int socket)
{
    // Only this thread reads the socket, until the helper closes it by exiting.
    HelperEnd end;
    host::Packet packet;
    for (;;) {
        const auto got = proc::ReceivePacket(socket, packet, host::kMaxMessageSize);
        if (got == proc::PacketResult::Closed || got == proc::PacketResult::Error) break;
        host::Message message;
        std::string decodeError;
        if (got != proc::PacketResult::Message || !host::DecodeMessage(packet, message, decodeError)) {
            DebugPrintA("drive helper: %s\n",
                        decodeError.empty() ? "message too large" : decodeError.c_str());
            continue;
        }
        {
            std::lock_guard lock(m_Mutex);
            if (message.type == host::MessageType::Mounted) {
                m_VolumeUp = true;
                m_WasUp = true;
            } else if (message.type == host::MessageType::KeysTaken) {
                if (message.sequence > m_KeysTaken) m_KeysTaken = message.sequence;
            } else if (message.type == host::MessageType::Ended) {
                m_VolumeUp = false;
                end.ended = true;
                end.result = message.result;
                end.why = message.why;
            }
        }
        m_Changed.notify_all();
    }
    return end;
}

// Reaps the helper (killed when it does not exit in time) and says why its drive ended; ok only
// when the drive ran and the helper ended without error.
std::string MappingDiskImp::ReapHelper(pid_t pid, const HelperEnd& end, bool& ok)
{
    auto status = proc::WaitForProcess(pid, kHelperExitBound);
    if (!status) {
        proc::KillProcess(pid);
        status = proc::WaitForProcess(pid, kHelperExitBound);
    }
    ok = false;
    if (!status) return "the drive helper did not end";
    if (end.ended && proc::ExitCodeOf(*status)) {
        ok = end.result == DOKAN_SUCCESS && proc::ExitCodeOf(*status) == 0;
        return end.why;
    }
    std::string reason = "the drive helper " + std::string(proc::EndedBySignal(*status) ? "was " : "") +
                         proc::DescribeWaitStatus(*status);
    if (end.ended) reason += " (" + end.why + ")";
    return reason;
}

bool MappingDiskImp::Mount()
{
    {
        // Announced first thing, so an unmount from another thread that comes while this mount is
        // still being prepared stops it.
        std::lock_guard lock(m_Mutex);
        if (m_Running) return false;
        m_Running = true;
        m_StopRequested = false;
        m_WasUp = false;
    }
    if (m_Boxes.empty()) {
        Finish("no box to mount");
        return false;
    }
    const std::wstring mountPoint = GetMountRootDirectory();
    const fs::path folder = GetMountFolder(mountPoint);
    if (!PrepareMountFolder(mountPoint, folder)) return false;

    proc::HelperProcess helper;
    std::string error;
    const std::string program = FindDriveHelper();
    if (!proc::StartHelper(program, {"tarvel-drive"}, helper, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        Finish("the drive helper could not be started: " + error);
        return false;
    }
    SendSetup(helper, mountPoint);
    AddBookmarkOnce(folder);

    const HelperEnd end = ReadHelperMessages(helper.socket);
    bool ok = false;
    const std::string reason = ReapHelper(helper.pid, end, ok);
    DebugPrintA("drive ended: %s\n", reason.c_str());
    Finish(reason);
    return ok;
}

bool MappingDiskImp::Unmount()
{
    const std::wstring mountPoint = GetMountRootDirectory();
    const fs::path folder = GetMountFolder(mountPoint);
    bool running = false;
    {
        std::lock_guard lock(m_Mutex);
        running = m_Running;
        if (running) m_StopRequested = true;
    }
    if (running) {
        {
            std::lock_guard send(m_SendMutex);
            if (m_Socket >= 0 && m_SetupSent) {
                host::Packet packet = host::EncodeUnmount();
                proc::SendPacket(m_Socket, packet.data(), packet.size());
            }
        }
        std::unique_lock lock(m_Mutex);
        if (!m_Changed.wait_for(lock, kHelperEndBound, [&] { return !m_Running; })) {
            // A helper that does not end is killed; its unmount watcher then detaches the volume.
            const pid_t pid = m_HelperPid;
            lock.unlock();
            proc::KillProcess(pid);
            lock.lock();
            m_Changed.wait_for(lock, kHelperExitBound + kHelperExitBound, [&] { return !m_Running; });
        }
    }
    std::printf("%s", kListEmpty);
    std::fflush(stdout);

    // Only the now empty folder goes, only when this object's volume was there and has gone (by the
    // mount table: the folder is never looked into), and never recursively: should a volume still be
    // attached, a recursive removal would delete the boxes' contents through it.
    bool wasUp = false;
    {
        std::lock_guard lock(m_Mutex);
        wasUp = m_WasUp && !m_Running;
    }
    if (!IsDriveLetterMountPoint(mountPoint) && wasUp && !proc::IsMountPoint(MountTableFolder(folder)) &&
        !RemoveDirectoryW(Utf8ToWide(folder.string()).c_str()))
        DebugPrintA("mount folder %s not removed: error %u\n", folder.c_str(), static_cast<unsigned>(GetLastError()));

    // The bookmark goes whatever happened to the folder: it must not outlive the volume.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int error = RemoveBookmark(folder, m_Para.volumeLabel);
    if (error == 0)
        std::printf("%s", kRemoveLinkSuccess);
    else
        std::printf("remove failed, code = %d\n", error);
    std::fflush(stdout);
    {
        // The next mount of this object makes the bookmark again.
        std::lock_guard lock(m_Mutex);
        m_LinkCreated = false;
    }
    return true;
}

MappingDisk::MappingDisk(const std::wstring& mountPoint, const MappingDiskPara& para)
    : m_pImp(std::make_unique<MappingDiskImp>(mountPoint, para))
{
}

MappingDisk::~MappingDisk() = default;
