#include "tests/support/AnyUser.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tarvel::test {

namespace {

// True when a user with no relation to the owners can run `program`: every folder on its way can be
// entered by others and the file can be read and run by others. A rule that an ACL or a mount option
// would loosen is not counted on: then a copy is made, which costs only time.
bool OthersCanRun(const fs::path& program)
{
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
    for (fs::path folder = program.parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (folder == folder.root_path() || folder.empty()) return true;
    }
}

// The copies of one process: made at the first need, removed when the process that made them exits
// (a forked child that exits does not take them away from its parent).
class Stage {
public:
    ~Stage()
    {
        if (folder_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    std::string Place(const fs::path& program)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = copies_.find(program); it != copies_.end()) return it->second;
        if (folder_.empty()) {
            char pattern[] = "/tmp/tarvel-programs.XXXXXX";
            if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for programs in /tmp");
            folder_ = pattern;
            owner_ = ::getpid();
            if (::chmod(folder_.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + folder_.string());
        }
        // A folder per program, so that each copy keeps its own name.
        const fs::path place = folder_ / std::to_string(copies_.size());
        fs::create_directory(place);
        ::chmod(place.c_str(), 0755);
        const fs::path copy = place / program.filename();
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return copies_.emplace(program, copy.string()).first->second;
    }

private:
    std::mutex mutex_;
    fs::path folder_;
    pid_t owner_ = -1;
    std::map<fs::path, std::string> copies_;
};

} // namespace

std::string ProgramForAnyUser(const std::string& program)
{
    const fs::path path = fs::absolute(program);
    if (OthersCanRun(path)) return program;
    static Stage stage;
    return stage.Place(path);
}

} // namespace tarvel::test
