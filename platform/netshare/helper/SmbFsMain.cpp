// tarvel-netshare: the share mount's server. Serves <folder>/<server>/<share>/<path> over
// libsmbclient, one client context per connected server, every call under one lock (a context is not
// thread-safe, nor is the library's global state). Requests come on descriptor 3, a SOCK_SEQPACKET
// socket from the process that started it; the helper unmounts and ends when that socket closes.
//
//   tarvel-netshare <mount folder>
//
// TARVEL_SMB_PORT sends every connection to another port than 445.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netshare/NetShare.h"

#if defined(__SANITIZE_THREAD__)
// libsmbclient's tdb installs a signal handler of its own that sets errno; it is not this
// program's code and cannot be mended here.
extern "C" const char* __tsan_default_suppressions() { return "signal:libtdb.so\n"; }
#endif

namespace {

using namespace tarvel::platform::netshare;

constexpr int kControlFd = 3;
constexpr int kTimeoutMs = 5000;

// One libsmbclient context and the credentials its authentication callback hands out. Freed (the
// connections dropped, the password overwritten) when neither its server nor an open file holds it.
struct Context {
    SMBCCTX* ctx = nullptr;
    std::string domain, user, password;
    ~Context()
    {
        if (ctx) smbc_free_context(ctx, 1);
        WipeString(password);
        WipeString(user);
        WipeString(domain);
    }
};

struct Server {
    std::string name; // as the first connection spelled it
    std::shared_ptr<Context> context;
};

struct Handle {
    std::shared_ptr<Context> context; // null once its server was cancelled: EIO from then on
    SMBCFILE* file = nullptr;
    std::string serverKey;
};

std::mutex g_mutex;
std::map<std::string, Server> g_servers; // by lower-case name
std::map<uint64_t, Handle> g_handles;
uint64_t g_nextHandle = 1;
uint16_t g_port = 0;

std::string Lower(std::string s)
{
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void CopyOut(char* dest, int size, const std::string& text)
{
    if (size <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

void Authenticate(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                  int pwlen)
{
    auto* context = static_cast<Context*>(smbc_getOptionUserData(c));
    if (!context) return;
    if (!context->domain.empty()) CopyOut(wg, wglen, context->domain);
    CopyOut(un, unlen, context->user);
    CopyOut(pw, pwlen, context->password);
}

std::shared_ptr<Context> NewContext(const std::string& domain, const std::string& user, const std::string& password)
{
    auto context = std::make_shared<Context>();
    context->domain = domain;
    context->user = user;
    context->password = password;
    SMBCCTX* c = smbc_new_context();
    if (!c) return nullptr;
    smbc_setOptionUserData(c, context.get());
    smbc_setFunctionAuthDataWithContext(c, Authenticate);
    smbc_setOptionUseKerberos(c, false);
    smbc_setOptionFallbackAfterKerberos(c, false);
    smbc_setOptionUseCCache(c, false);
    smbc_setOptionNoAutoAnonymousLogin(c, true);
    smbc_setTimeout(c, kTimeoutMs);
    if (g_port) smbc_setPort(c, g_port);
    if (!smbc_init_context(c)) {
        smbc_free_context(c, 1);
        return nullptr;
    }
    // After init: the protocol range is a configuration value that init would reset.
    smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
    context->ctx = c;
    return context;
}

// Each path component percent-encoded: libsmbclient decodes the URL, so '%', '#', '@', '?' and
// blanks in names reach the server as they are.
std::string Encode(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A path of the mount, taken apart: names[0] the server, names[1] the share, then the path.
struct Target {
    std::vector<std::string> names;
    Server* server = nullptr;
    std::string url;
};

std::vector<std::string> SplitPath(const char* path)
{
    std::vector<std::string> names;
    std::string current;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

// ENOENT for a server that is not connected. Called under g_mutex.
int Resolve(const char* path, Target& t)
{
    t.names = SplitPath(path);
    if (t.names.empty()) return 0;
    auto it = g_servers.find(Lower(t.names[0]));
    if (it == g_servers.end()) return -ENOENT;
    t.server = &it->second;
    t.url = "smb://" + Encode(t.names[0]);
    for (std::size_t i = 1; i < t.names.size(); ++i) t.url += "/" + Encode(t.names[i]);
    return 0;
}

SMBCCTX* Ctx(const Target& t) { return t.server->context->ctx; }

void DirStat(struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
}

void OwnStat(struct stat* st)
{
    // The server decides who may do what; locally the files are the mounting user's.
    const bool dir = S_ISDIR(st->st_mode);
    const bool writable = (st->st_mode & 0222) != 0;
    st->st_mode = dir ? (S_IFDIR | 0700) : (S_IFREG | (writable ? 0600 : 0400));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_ino = 0;
}

Handle* FindHandle(fuse_file_info* fi, int& error)
{
    if (!fi) {
        error = -EBADF;
        return nullptr;
    }
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) {
        error = -EBADF;
        return nullptr;
    }
    if (!it->second.context || !it->second.file) {
        error = -EIO;
        return nullptr;
    }
    return &it->second;
}

// ---- FUSE operations -----------------------------------------------------------------------

void* OpInit(fuse_conn_info* conn, fuse_config* cfg)
{
    // Nothing cached in the kernel: a cancelled server's names and data must stop at once, and
    // other clients of the share change it too.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 0;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = 1024 * 1024;
    return nullptr;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    if (fi) {
        int error = 0;
        Handle* h = FindHandle(fi, error);
        if (!h) return error;
        // A file opened write-only may not read its own attributes over SMB; the path may.
        if (smbc_getFunctionFstat(h->context->ctx)(h->context->ctx, h->file, st) == 0) {
            OwnStat(st);
            return 0;
        }
        if (!path) return -errno;
    }
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() <= 1) {
        DirStat(st);
        return 0;
    }
    if (smbc_getFunctionStat(Ctx(t))(Ctx(t), t.url.c_str(), st) < 0) {
        const int error = errno;
        // Some servers answer no attributes for a share's root; it is a folder all the same.
        if (t.names.size() == 2 && error != ENOENT && error != EACCES && error != EPERM) {
            DirStat(st);
            return 0;
        }
        return -error;
    }
    OwnStat(st);
    return 0;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags)
{
    std::lock_guard lock(g_mutex);
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (t.names.empty()) {
        for (const auto& [key, server] : g_servers)
            filler(buf, server.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        return 0;
    }
    SMBCCTX* c = Ctx(t);
    SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, t.url.c_str());
    if (!dir) return -errno;
    while (const smbc_dirent* e = smbc_getFunctionReaddir(c)(c, dir)) {
        const std::string name(e->name);
        if (name == "." || name == "..") continue;
        if (t.names.size() == 1 && e->smbc_type != SMBC_FILE_SHARE) continue; // IPC$, printers
        filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    smbc_getFunctionClosedir(c)(c, dir);
    return 0;
}

int OpenWith(const char* path, int flags, mode_t mode, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() < 3) return (flags & O_CREAT) ? -EACCES : -EISDIR;
    SMBCCTX* c = Ctx(t);
    const int pass = flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND);
    SMBCFILE* file = smbc_getFunctionOpen(c)(c, t.url.c_str(), pass, mode);
    if (!file) return -errno;
    const uint64_t id = g_nextHandle++;
    g_handles[id] = Handle{t.server->context, file, Lower(t.names[0])};
    fi->fh = id;
    // Reads and writes go to the server each time, none served from the page cache: a cancelled
    // server's open files must fail from then on.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) { return OpenWith(path, fi->flags, 0, fi); }

int OpCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    return OpenWith(path, fi->flags | O_CREAT, mode & 0777, fi);
}

int OpRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    int error = 0;
    Handle* h = FindHandle(fi, error);
    if (!h) return error;
    SMBCCTX* c = h->context->ctx;
    if (smbc_getFunctionLseek(c)(c, h->file, offset, SEEK_SET) < 0) return -errno;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = smbc_getFunctionRead(c)(c, h->file, buf + done, size - done);
        if (n < 0) return done ? static_cast<int>(done) : -errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int OpWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    int error = 0;
    Handle* h = FindHandle(fi, error);
    if (!h) return error;
    SMBCCTX* c = h->context->ctx;
    if (smbc_getFunctionLseek(c)(c, h->file, offset, SEEK_SET) < 0) return -errno;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = smbc_getFunctionWrite(c)(c, h->file, buf + done, size - done);
        if (n < 0) return done ? static_cast<int>(done) : -errno;
        if (n == 0) return done ? static_cast<int>(done) : -EIO;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    if (fi) {
        int error = 0;
        Handle* h = FindHandle(fi, error);
        if (!h) return error;
        if (smbc_getFunctionFtruncate(h->context->ctx)(h->context->ctx, h->file, size) < 0) return -errno;
        return 0;
    }
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() < 3) return -EISDIR;
    SMBCCTX* c = Ctx(t);
    SMBCFILE* file = smbc_getFunctionOpen(c)(c, t.url.c_str(), O_WRONLY, 0);
    if (!file) return -errno;
    const int rc = smbc_getFunctionFtruncate(c)(c, file, size) < 0 ? -errno : 0;
    smbc_getFunctionClose(c)(c, file);
    return rc;
}

int OpRelease(const char*, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return 0;
    if (it->second.context && it->second.file)
        smbc_getFunctionClose(it->second.context->ctx)(it->second.context->ctx, it->second.file);
    g_handles.erase(it);
    return 0;
}

int OpFlush(const char*, fuse_file_info* fi)
{
    std::lock_guard lock(g_mutex);
    int error = 0;
    return FindHandle(fi, error) ? 0 : error;
}

int OpFsync(const char* path, int, fuse_file_info* fi) { return OpFlush(path, fi); }

template <typename Call>
int PathCall(const char* path, std::size_t minNames, Call call)
{
    std::lock_guard lock(g_mutex);
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() < minNames) return -EACCES;
    return call(t) < 0 ? -errno : 0;
}

int OpUnlink(const char* path)
{
    return PathCall(path, 3, [](Target& t) { return smbc_getFunctionUnlink(Ctx(t))(Ctx(t), t.url.c_str()); });
}

int OpMkdir(const char* path, mode_t mode)
{
    return PathCall(path, 3,
                    [mode](Target& t) { return smbc_getFunctionMkdir(Ctx(t))(Ctx(t), t.url.c_str(), mode & 0777); });
}

int OpRmdir(const char* path)
{
    return PathCall(path, 3, [](Target& t) { return smbc_getFunctionRmdir(Ctx(t))(Ctx(t), t.url.c_str()); });
}

int OpRename(const char* from, const char* to, unsigned int flags)
{
    // No exchange or no-replace over SMB: the caller falls back to its own steps.
    if (flags) return -EINVAL;
    std::lock_guard lock(g_mutex);
    Target a, b;
    if (int rc = Resolve(from, a)) return rc;
    if (int rc = Resolve(to, b)) return rc;
    if (a.names.size() < 3 || b.names.size() < 3) return -EACCES;
    if (a.server != b.server || Lower(a.names[1]) != Lower(b.names[1])) return -EXDEV;
    SMBCCTX* c = Ctx(a);
    return smbc_getFunctionRename(c)(c, a.url.c_str(), c, b.url.c_str()) < 0 ? -errno : 0;
}

int OpUtimens(const char* path, const struct timespec tv[2], fuse_file_info*)
{
    std::lock_guard lock(g_mutex);
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() < 3) return -EACCES;
    SMBCCTX* c = Ctx(t);
    struct stat st{};
    const bool omit = tv && (tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_OMIT);
    if (omit && smbc_getFunctionStat(c)(c, t.url.c_str(), &st) < 0) return -errno;
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval times[2];
    for (int i = 0; i < 2; ++i) {
        if (!tv || tv[i].tv_nsec == UTIME_NOW) {
            times[i] = now;
        } else if (tv[i].tv_nsec == UTIME_OMIT) {
            const timespec& kept = i == 0 ? st.st_atim : st.st_mtim;
            times[i] = timeval{kept.tv_sec, static_cast<suseconds_t>(kept.tv_nsec / 1000)};
        } else {
            times[i] = timeval{tv[i].tv_sec, static_cast<suseconds_t>(tv[i].tv_nsec / 1000)};
        }
    }
    return smbc_getFunctionUtimes(c)(c, t.url.c_str(), times) < 0 ? -errno : 0;
}

int OpStatfs(const char* path, struct statvfs* st)
{
    std::lock_guard lock(g_mutex);
    Target t;
    if (int rc = Resolve(path, t)) return rc;
    if (t.names.size() < 2) {
        std::memset(st, 0, sizeof *st);
        st->f_bsize = st->f_frsize = 4096;
        st->f_namemax = 255;
        return 0;
    }
    std::string share = "smb://" + Encode(t.names[0]) + "/" + Encode(t.names[1]);
    if (smbc_getFunctionStatVFS(Ctx(t))(Ctx(t), share.data(), st) < 0) return -errno;
    if (st->f_namemax == 0) st->f_namemax = 255;
    return 0;
}

// ---- Requests on the control socket -------------------------------------------------------

std::string Reply(DWORD code)
{
    return PackFields({std::to_string(code), std::to_string(g_servers.size())});
}

std::string Connect(std::vector<std::string>& f)
{
    if (f.size() != 5) return Reply(kErrorInvalidParameter);
    const std::string server = f[1], share = f[2];
    std::string domain, user;
    SplitUserText(f[3], domain, user);
    // A name the system cannot resolve is refused here, before libsmbclient would go on to ask by
    // broadcast. The look-up may take long and needs no lock.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool known = getaddrinfo(server.c_str(), nullptr, &hints, &found) == 0;
    if (found) freeaddrinfo(found);
    std::lock_guard lock(g_mutex);
    if (!known) return Reply(kErrorBadNetPath);
    auto context = NewContext(domain, user, f[4]);
    WipeString(f[4]);
    WipeString(user);
    if (!context) return Reply(kErrorUnexpectedNetwork);
    // The credentials are checked at once: on the share the host names, or else on the list of
    // the server's shares.
    const std::string url = "smb://" + Encode(server) + (share.empty() ? "" : "/" + Encode(share));
    SMBCFILE* dir = smbc_getFunctionOpendir(context->ctx)(context->ctx, url.c_str());
    if (!dir) {
        const int error = errno;
        return Reply(ConnectErrorCode(error, !share.empty()));
    }
    smbc_getFunctionClosedir(context->ctx)(context->ctx, dir);
    // Files opened under earlier credentials keep their own context until they are closed.
    auto& entry = g_servers[Lower(server)];
    if (entry.name.empty()) entry.name = server;
    entry.context = context;
    return Reply(0);
}

std::string Cancel(const std::vector<std::string>& f)
{
    if (f.size() != 3) return Reply(kErrorInvalidParameter);
    const std::string key = Lower(f[1]);
    const bool force = f[2] == "1";
    std::lock_guard lock(g_mutex);
    auto it = g_servers.find(key);
    if (it == g_servers.end()) return Reply(kErrorNotConnected);
    if (!force)
        for (const auto& [id, h] : g_handles)
            if (h.serverKey == key && h.file) return Reply(kErrorOpenFiles);
    for (auto& [id, h] : g_handles) {
        if (h.serverKey != key || !h.context) continue;
        if (h.file) smbc_getFunctionClose(h.context->ctx)(h.context->ctx, h.file);
        h.file = nullptr;
        h.context.reset();
    }
    g_servers.erase(it); // the last reference: connections dropped, password overwritten
    return Reply(0);
}

void ServeControl(fuse* f, pthread_t mainThread)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n;
        do n = recv(kControlFd, buffer.data(), buffer.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        auto fields = UnpackFields(buffer.data(), static_cast<std::size_t>(n));
        explicit_bzero(buffer.data(), static_cast<std::size_t>(n));
        std::string reply;
        if (fields[0] == "connect")
            reply = Connect(fields);
        else if (fields[0] == "cancel")
            reply = Cancel(fields);
        else
            reply = Reply(kErrorInvalidParameter);
        for (auto& field : fields) WipeString(field);
        if (send(kControlFd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    // The starting process is gone or done: leave the loop (the signal interrupts its read).
    fuse_session_exit(fuse_get_session(f));
    pthread_kill(mainThread, SIGTERM);
}

// The share tree's operations; what is left out answers ENOSYS.
fuse_operations ShareOperations()
{
    fuse_operations ops{};
    ops.init = OpInit;
    ops.getattr = OpGetattr;
    ops.readdir = OpReaddir;
    ops.open = OpOpen;
    ops.create = OpCreate;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.truncate = OpTruncate;
    ops.release = OpRelease;
    ops.flush = OpFlush;
    ops.fsync = OpFsync;
    ops.unlink = OpUnlink;
    ops.mkdir = OpMkdir;
    ops.rmdir = OpRmdir;
    ops.rename = OpRename;
    ops.utimens = OpUtimens;
    ops.statfs = OpStatfs;
    return ops;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvel-netshare <mount folder>  (control socket on descriptor 3)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (const char* port = std::getenv("TARVEL_SMB_PORT")) {
        const long value = std::strtol(port, nullptr, 10);
        if (value > 0 && value < 65536) g_port = static_cast<uint16_t>(value);
    }

    const fuse_operations ops = ShareOperations();

    char prog[] = "tarvel-netshare";
    char opt[] = "-o";
    char opts[] = "fsname=tarvel-net,subtype=tarvel-net,auto_unmount";
    char* fuseArgv[] = {prog, opt, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f) {
        const std::string reply = PackFields({"error", "fuse_new"});
        send(kControlFd, reply.data(), reply.size(), MSG_NOSIGNAL);
        return 1;
    }
    if (fuse_mount(f, argv[1]) != 0) {
        const std::string reply = PackFields({"error", "mount"});
        send(kControlFd, reply.data(), reply.size(), MSG_NOSIGNAL);
        fuse_destroy(f);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));

    // The control thread takes no stop signal: those must reach the loop's thread.
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    const pthread_t mainThread = pthread_self();
    std::thread control;
    {
        const std::string ready = "ready";
        if (send(kControlFd, ready.data(), ready.size(), MSG_NOSIGNAL) > 0)
            control = std::thread(ServeControl, f, mainThread);
    }
    // The helper starts with SIGTERM blocked until it can take it (StartHelper): libfuse's handlers
    // take it now, on this thread only.
    sigdelset(&old, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (control.joinable()) fuse_loop(f);
    shutdown(kControlFd, SHUT_RDWR);
    if (control.joinable()) control.join();
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    {
        std::lock_guard lock(g_mutex);
        for (auto& [id, h] : g_handles)
            if (h.context && h.file) smbc_getFunctionClose(h.context->ctx)(h.context->ctx, h.file);
        g_handles.clear();
        g_servers.clear();
    }
    fuse_destroy(f);
    return 0;
}
