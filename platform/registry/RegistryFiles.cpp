#include "platform/registry/RegistryFiles.h"

#include "platform/sys/Descriptors.h"
#include "platform/sys/Process.h"
#include "platform/win/Utf8.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace tarvel::platform::registry {

namespace {

constexpr const char* kValueFile = ".values";
constexpr const char* kTempPrefix = ".values.";
constexpr const char* kTrashPrefix = ".trash.";
constexpr const char* kLockFile = ".lock";
constexpr const char* kLockTempPrefix = ".lock.";
constexpr const char* kHeader = "tarvel-registry 1";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kPrivateMode = 0400;
// A value file is small; one that grew beyond this was not written by the store.
constexpr std::size_t kMaxValueFile = 1 << 20;

[[noreturn]] void ThrowSystem(const std::string& what, const std::filesystem::path& where, int err)
{
    throw Poco::SystemException(what, where.string() + ": " + std::strerror(err), err);
}

[[noreturn]] void ThrowDamaged(const std::string& where, const std::string& why)
{
    throw Poco::DataFormatException("Damaged registry key " + where, why);
}

// Upper-casing must not depend on the process's locale (the agent and the service must fold the
// same way), so it uses a fixed UTF-8 locale of its own.
locale_t FoldLocale()
{
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

const char kHex[] = "0123456789abcdef";

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text fields of the value file: backslash escapes for the field and line separators and for
// control bytes; bytes that are not UTF-8 are written as \xHH so the file stays UTF-8 text.
std::string EscapeField(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c != 0x7F && (len = DecodeUtf8(s, i, cp)) > 0) {
            out.append(s, i, len);
            i += len;
            continue;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        ++i;
    }
    return out;
}

std::string UnescapeField(const std::string& s, const std::string& where)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) ThrowDamaged(where, "escape at end of field");
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            if (i + 2 >= s.size()) ThrowDamaged(where, "short \\x escape");
            const int hi = HexDigit(s[i + 1]);
            const int lo = HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) ThrowDamaged(where, "bad \\x escape");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: ThrowDamaged(where, "unknown escape");
        }
    }
    return out;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string Unhex(const std::string& text, const std::string& where)
{
    if (text.size() % 2 != 0) ThrowDamaged(where, "odd hex length");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) ThrowDamaged(where, "bad hex digit");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::uint64_t ReadNumber(const std::string& bytes, bool bigEndian)
{
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bigEndian ? bytes[k] : bytes[bytes.size() - 1 - k]);
        v = (v << 8) | b;
    }
    return v;
}

std::string WriteNumber(std::uint64_t v, std::size_t width, bool bigEndian)
{
    std::string out(width, '\0');
    for (std::size_t k = 0; k < width; ++k) {
        out[bigEndian ? width - 1 - k : k] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

std::uint64_t ParseDecimal(const std::string& text, std::uint64_t max, const std::string& where)
{
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v > max) ThrowDamaged(where, "bad number");
    return v;
}

struct TypeTag {
    DWORD type;
    const char* tag;
};
constexpr TypeTag kTypeTags[] = {
    {REG_SZ, "sz"},       {REG_EXPAND_SZ, "expand_sz"},       {REG_BINARY, "binary"},
    {REG_DWORD, "dword"}, {REG_DWORD_BIG_ENDIAN, "dword_be"}, {REG_QWORD, "qword"},
};

std::string DataText(const StoredValue& v)
{
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return EscapeField(v.data);
    case REG_BINARY: return Hex(v.data);
    case REG_DWORD: return std::to_string(ReadNumber(v.data, false));
    case REG_DWORD_BIG_ENDIAN: return std::to_string(ReadNumber(v.data, true));
    case REG_QWORD: return std::to_string(ReadNumber(v.data, false));
    }
    throw Poco::InvalidArgumentException("Unsupported registry value type", std::to_string(v.type));
}

std::string DataBytes(DWORD type, const std::string& text, const std::string& where)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return UnescapeField(text, where);
    case REG_BINARY: return Unhex(text, where);
    case REG_DWORD: return WriteNumber(ParseDecimal(text, 0xFFFFFFFFu, where), 4, false);
    case REG_DWORD_BIG_ENDIAN: return WriteNumber(ParseDecimal(text, 0xFFFFFFFFu, where), 4, true);
    case REG_QWORD: return WriteNumber(ParseDecimal(text, UINT64_MAX, where), 8, false);
    }
    ThrowDamaged(where, "unknown type");
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class Dir {
public:
    explicit Dir(const std::filesystem::path& p) : dir_(::opendir(p.c_str())) {}
    ~Dir()
    {
        if (dir_) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

bool IsFolder(const std::filesystem::path& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folder names of a directory, without "." entries of our own; symbolic links are never followed.
template <typename F> void ForEachFolder(const std::filesystem::path& dir, F&& f)
{
    Dir d(dir);
    if (!d.get()) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        ThrowSystem("Cannot read registry key", dir, errno);
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        const bool folder = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && IsFolder(dir / e->d_name));
        if (folder && !f(std::string(e->d_name))) return;
    }
}

std::optional<std::filesystem::path> FindChild(const std::filesystem::path& dir, const std::string& name)
{
    const std::string exact = EncodeFolderName(name);
    if (IsFolder(dir / exact)) return dir / exact;
    const std::string folded = FoldName(name);
    std::optional<std::filesystem::path> found;
    ForEachFolder(dir, [&](const std::string& entry) {
        auto decoded = DecodeFolderName(entry);
        if (decoded && FoldName(*decoded) == folded) {
            found = dir / entry;
            return false;
        }
        return true;
    });
    return found;
}

void SyncFolder(const std::filesystem::path& dir)
{
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Makes one folder, world-readable whatever the umask. False when it already existed.
bool MakeFolder(const std::filesystem::path& p)
{
    if (::mkdir(p.c_str(), kFolderMode) == 0) {
        ::chmod(p.c_str(), kFolderMode);
        return true;
    }
    const int err = errno;
    if (err == EEXIST && IsFolder(p)) return false;
    ThrowSystem("Cannot create registry key", p, err == EEXIST ? ENOTDIR : err);
}

void MakeFolders(const std::filesystem::path& p)
{
    std::filesystem::path partial;
    for (const auto& part : p) {
        partial /= part;
        if (part == "/" || part.empty()) continue;
        if (!IsFolder(partial)) MakeFolder(partial);
    }
}

void RemoveQuietly(const std::filesystem::path& p)
{
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

} // namespace

std::string FoldName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    const locale_t loc = FoldLocale();
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(name, i, cp);
        if (len == 0) {
            out += name[i++];
            continue;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
        } else {
            const auto upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
            AppendUtf8(out, upper);
        }
        i += len;
    }
    return out;
}

bool SameName(const std::string& a, const std::string& b)
{
    return a == b || FoldName(a) == FoldName(b);
}

std::string EncodeFolderName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '%' || c == '/' || c == '\0' || (i == 0 && c == '.')) {
            out += '%';
            out += static_cast<char>(std::toupper(kHex[c >> 4]));
            out += static_cast<char>(std::toupper(kHex[c & 0xF]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> DecodeFolderName(const std::string& folder)
{
    std::string out;
    out.reserve(folder.size());
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (folder[i] != '%') {
            out += folder[i];
            continue;
        }
        if (i + 2 >= folder.size()) return std::nullopt;
        const int hi = HexDigit(folder[i + 1]);
        const int lo = HexDigit(folder[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string FormatValues(const std::vector<StoredValue>& values)
{
    std::string text = kHeader;
    text += '\n';
    for (const auto& v : values) {
        const auto tag = std::find_if(std::begin(kTypeTags), std::end(kTypeTags),
                                      [&](const TypeTag& t) { return t.type == v.type; });
        if (tag == std::end(kTypeTags))
            throw Poco::InvalidArgumentException("Unsupported registry value type", std::to_string(v.type));
        text += tag->tag;
        text += '\t';
        text += EscapeField(v.name);
        text += '\t';
        text += DataText(v);
        text += '\n';
    }
    return text;
}

std::vector<StoredValue> ParseValues(const std::string& text, const std::string& where)
{
    std::vector<StoredValue> values;
    if (text.empty() || text.back() != '\n') ThrowDamaged(where, "value file cut short");
    std::size_t pos = text.find('\n');
    if (text.compare(0, pos, kHeader) != 0) ThrowDamaged(where, "unknown value file header");
    ++pos;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t t1 = line.find('\t');
        const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos)
            ThrowDamaged(where, "bad value line");
        const std::string tagText = line.substr(0, t1);
        const auto tag = std::find_if(std::begin(kTypeTags), std::end(kTypeTags),
                                      [&](const TypeTag& t) { return tagText == t.tag; });
        if (tag == std::end(kTypeTags)) ThrowDamaged(where, "unknown value type " + tagText);
        StoredValue v;
        v.type = tag->type;
        v.name = UnescapeField(line.substr(t1 + 1, t2 - t1 - 1), where);
        v.data = DataBytes(v.type, line.substr(t2 + 1), where);
        for (const auto& other : values)
            if (SameName(other.name, v.name)) ThrowDamaged(where, "value named twice");
        values.push_back(std::move(v));
    }
    return values;
}

std::optional<std::filesystem::path> FindKeyFolder(const std::filesystem::path& rootFolder,
                                                   const std::vector<std::string>& components)
{
    if (!IsFolder(rootFolder)) return std::nullopt;
    std::filesystem::path dir = rootFolder;
    for (const auto& name : components) {
        auto child = FindChild(dir, name);
        if (!child) return std::nullopt;
        dir = std::move(*child);
    }
    return dir;
}

std::filesystem::path CreateKeyFolder(const std::filesystem::path& rootFolder,
                                      const std::vector<std::string>& components)
{
    if (!IsFolder(rootFolder)) MakeFolder(rootFolder);
    std::filesystem::path dir = rootFolder;
    for (const auto& name : components) {
        auto child = FindChild(dir, name);
        if (!child) {
            child = dir / EncodeFolderName(name);
            MakeFolder(*child);
            SyncFolder(dir);
        }
        dir = std::move(*child);
    }
    return dir;
}

std::optional<std::vector<StoredValue>> ReadValues(const std::filesystem::path& keyFolder,
                                                   const std::string& where)
{
    const auto file = keyFolder / kValueFile;
    // Never through a link, and never waiting on a pipe or device put at the name: whoever reads
    // a user's own values (that user's agent, or the service for that user) must not hang on it.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT) {
            if (IsFolder(keyFolder)) return std::vector<StoredValue>{};
            return std::nullopt;
        }
        ThrowSystem("Cannot read registry key", file, err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) ThrowSystem("Cannot read registry key", file, errno);
    if (!S_ISREG(st.st_mode)) ThrowDamaged(where, "value file is not a regular file");
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystem("Cannot read registry key", file, errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxValueFile) ThrowDamaged(where, "value file larger than 1 MiB");
    }
    return ParseValues(text, where);
}

void WriteValues(const std::filesystem::path& keyFolder, const std::vector<StoredValue>& values,
                 const std::optional<ValuesOwner>& owner)
{
    const std::string text = FormatValues(values);

    // Anything left by a writer that died half-way is stale: writers of this folder hold the lock.
    {
        Dir d(keyFolder);
        if (d.get()) {
            std::vector<std::string> stale;
            while (struct dirent* e = ::readdir(d.get()))
                if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0)
                    stale.emplace_back(e->d_name);
            for (const auto& s : stale) ::unlink((keyFolder / s).c_str());
        }
    }

    // The new file belongs to whoever the old one did, with no more than its read bits (a user's
    // private values stay that user's, 0400), unless it is being handed to a user now.
    ValuesOwner newOwner{sys::FileSystemUser(), sys::FileSystemGroup()};
    mode_t mode = kFileMode;
    struct stat old;
    if (owner) {
        newOwner = *owner;
        mode = kPrivateMode;
    } else if (::lstat((keyFolder / kValueFile).c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        newOwner = ValuesOwner{old.st_uid, old.st_gid};
        mode = old.st_mode & kFileMode;
    }
    // A writer that is not root may give a file only to itself: the common case needs no change.
    const bool giveAway = newOwner.uid != sys::FileSystemUser() || newOwner.gid != sys::FileSystemGroup();

    std::string tmpl = (keyFolder / (std::string(kTempPrefix) + "XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) ThrowSystem("Cannot write registry key", keyFolder, errno);
    int err = 0;
    if (!tarvel::platform::sys::WriteAll(fd.get(), text.data(), text.size()) || (giveAway && ::fchown(fd.get(), newOwner.uid, newOwner.gid) != 0) ||
        ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
        err = errno;
    const int raw = fd.release();
    if (::close(raw) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmpl.c_str(), (keyFolder / kValueFile).c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        ThrowSystem("Cannot write registry key", keyFolder, err);
    }
    SyncFolder(keyFolder);
}

std::optional<uid_t> ValuesOwnerOf(const std::filesystem::path& keyFolder)
{
    struct stat st;
    if (::lstat((keyFolder / kValueFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

std::vector<std::string> ListSubKeys(const std::filesystem::path& keyFolder)
{
    std::vector<std::string> names;
    ForEachFolder(keyFolder, [&](const std::string& entry) {
        if (auto decoded = DecodeFolderName(entry)) names.push_back(std::move(*decoded));
        return true;
    });
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return FoldName(a) < FoldName(b); });
    return names;
}

void RemoveKeyFolder(const std::filesystem::path& storeRoot, const std::filesystem::path& keyFolder)
{
    std::string tmpl = (storeRoot / (std::string(kTrashPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) ThrowSystem("Cannot delete registry key", keyFolder, errno);
    // Renaming onto the empty trash folder takes the whole tree out of view in one step.
    if (::rename(keyFolder.c_str(), tmpl.c_str()) != 0) {
        const int err = errno;
        ::rmdir(tmpl.c_str());
        ThrowSystem("Cannot delete registry key", keyFolder, err);
    }
    SyncFolder(keyFolder.parent_path());
    RemoveQuietly(tmpl);
}

namespace {

// One mutex per store: each user's store has writers of its own, and a user who holds the lock of
// their own store up must not hold up the writers of anyone else's.
std::mutex& WriterMutex(const std::filesystem::path& storeRoot)
{
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lock(mapMutex);
    auto& m = mutexes[storeRoot.lexically_normal().string()];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

std::atomic<bool> waitsCancelled{false};

bool IsPrivateLock(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == sys::FileSystemUser() && (st.st_mode & 07777) == kLockMode &&
           st.st_nlink == 1;
}

// Puts a new lock file, this process's and 0600, at the name. A missing one is made without ever
// replacing one another writer put there meanwhile (two writers would otherwise each lock a file of
// their own). A file that is not private (left by an older version readable by all, or somebody
// else's) is replaced: whoever holds the old one open then holds a lock nobody asks for.
void ReplaceLockFile(const std::filesystem::path& storeRoot, const std::filesystem::path& lockFile, bool missing)
{
    std::string tmpl = (storeRoot / (std::string(kLockTempPrefix) + "XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) ThrowSystem("Cannot lock registry", lockFile, errno);
    int err = 0;
    if (::fchmod(fd.get(), kLockMode) != 0)
        err = errno;
    else if (missing ? ::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, lockFile.c_str(), RENAME_NOREPLACE) != 0
                     : ::rename(tmpl.c_str(), lockFile.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        if (missing && err == EEXIST) return; // another writer made it first: that one is used
        ThrowSystem("Cannot lock registry", lockFile, err);
    }
}

[[noreturn]] void ThrowWaitEnded(const std::filesystem::path& lockFile)
{
    if (waitsCancelled)
        throw Poco::SystemException("Cannot lock registry", lockFile.string() + ": wait cancelled", ECANCELED);
    throw Poco::TimeoutException("Cannot lock registry",
                                 lockFile.string() + ": still held by another writer");
}

} // namespace

void CancelWaits(bool cancel)
{
    waitsCancelled = cancel;
}

WriteLock::WriteLock(const std::filesystem::path& storeRoot) : guard_(WriterMutex(storeRoot), std::defer_lock)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLockWait;
    const auto lockFile = storeRoot / kLockFile;
    // Short steps, so that a cancel ends the wait at once and a holder that never lets go costs
    // a bounded wait.
    constexpr auto kStep = std::chrono::milliseconds(10);
    for (;;) {
        if (waitsCancelled) ThrowWaitEnded(lockFile);
        if (guard_.try_lock()) break;
        if (Clock::now() >= deadline) ThrowWaitEnded(lockFile);
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // another thread's write is short
    }

    MakeFolders(storeRoot);
    for (;;) {
        Fd fd(::open(lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !IsPrivateLock(st)) {
            if (fd.get() < 0 && errno != ENOENT && errno != ELOOP && errno != EACCES && errno != ENXIO &&
                errno != EISDIR && errno != EWOULDBLOCK)
                ThrowSystem("Cannot lock registry", lockFile, errno);
            ReplaceLockFile(storeRoot, lockFile, fd.get() < 0 && errno == ENOENT);
            continue;
        }
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) ThrowSystem("Cannot lock registry", lockFile, errno);
            if (waitsCancelled || Clock::now() >= deadline) ThrowWaitEnded(lockFile);
            std::this_thread::sleep_for(kStep);
        }
        // Another writer may have replaced the file while this one waited on the old one: only
        // the lock on the file now at the name counts.
        struct stat now;
        if (::lstat(lockFile.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fd_ = fd.release();
            break;
        }
    }

    // Trees a deleting writer took out of view but did not finish removing, and lock files a
    // writer made but did not put in place.
    Dir d(storeRoot);
    if (d.get()) {
        std::vector<std::string> stale;
        const std::time_t now = std::time(nullptr);
        while (struct dirent* e = ::readdir(d.get())) {
            if (std::strncmp(e->d_name, kTrashPrefix, std::strlen(kTrashPrefix)) == 0) {
                stale.emplace_back(e->d_name);
            } else if (std::strncmp(e->d_name, kLockTempPrefix, std::strlen(kLockTempPrefix)) == 0) {
                // Another writer may be about to put a fresh one in place (it holds no lock then):
                // only one left for a while is stale.
                struct stat tmp;
                if (::fstatat(::dirfd(d.get()), e->d_name, &tmp, AT_SYMLINK_NOFOLLOW) == 0 && now - tmp.st_mtime > 60)
                    stale.emplace_back(e->d_name);
            }
        }
        for (const auto& s : stale) RemoveQuietly(storeRoot / s);
    }
}

WriteLock::~WriteLock()
{
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

namespace {

constexpr const char* kUsersFolder = "users";
// Others may pass through the folder of the users' stores to their own, but not list who has one.
constexpr mode_t kUsersFolderMode = 0711;
constexpr mode_t kUserStoreMode = 0700;

// The folder `name` in `parentFd`, made with `mode` for `uid`:`gid` when missing. An existing one
// must be a real folder of that owner (never a link); its mode is brought back to `mode`.
Fd OpenOwnedFolder(int parentFd, const std::string& name, const std::filesystem::path& path, uid_t uid,
                   gid_t gid, mode_t mode)
{
    if (::mkdirat(parentFd, name.c_str(), 0700) == 0) {
        if (::fchownat(parentFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowSystem("Cannot create registry key", path, errno);
        ::fsync(parentFd);
    } else if (errno != EEXIST) {
        ThrowSystem("Cannot create registry key", path, errno);
    }
    Fd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) ThrowSystem("Cannot create registry key", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) ThrowSystem("Cannot create registry key", path, errno);
    if (st.st_uid != uid) ThrowSystem("Cannot create registry key", path, EPERM);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
        ThrowSystem("Cannot create registry key", path, errno);
    return fd;
}

} // namespace

std::filesystem::path UserStoreRoot(const std::filesystem::path& storeRoot, uid_t uid)
{
    return storeRoot / kUsersFolder / std::to_string(uid);
}

void PrepareUserStore(const std::filesystem::path& storeRoot, uid_t uid, gid_t gid)
{
    MakeFolders(storeRoot);
    Fd root(::open(storeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) ThrowSystem("Cannot create registry key", storeRoot, errno);
    const auto users = storeRoot / kUsersFolder;
    Fd usersFd = OpenOwnedFolder(root.get(), kUsersFolder, users, 0, 0, kUsersFolderMode);
    OpenOwnedFolder(usersFd.get(), std::to_string(uid), users / std::to_string(uid), uid, gid, kUserStoreMode);
}

} // namespace tarvel::platform::registry
