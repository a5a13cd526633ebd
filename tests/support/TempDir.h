#pragma once
// A temporary folder that exists for the life of the object and is removed, with everything in it,
// when the object goes (also when the test fails).

#include <filesystem>
#include <string>

namespace tarvel::test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "tarvel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace tarvel::test
