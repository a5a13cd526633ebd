#pragma once
// A temporary folder with helpers to make and read backing files by their POSIX names, so the
// tests check this layer against the file system directly rather than against itself.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/Win32Error.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace tarvel::test {

class FileApiTest : public ::testing::Test {
protected:
    TempDir dir_{"fileapi"};

    std::filesystem::path Posix(const std::string& name) const { return dir_ / name; }
    // The wide path the drive would pass, with Windows separators below the folder.
    std::wstring Wide(const std::string& name) const
    {
        std::string rel = name;
        for (char& c : rel)
            if (c == '/') c = '\\';
        return *platform::Utf8ToWide(dir_.str() + "\\" + rel);
    }

    void MakeFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(Posix(name), std::ios::binary) << content;
    }
    std::string ReadPosix(const std::string& name) const { return ReadFileBytes(Posix(name)); }
    bool Exists(const std::string& name) const
    {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(Posix(name), ec));
    }

    platform::FileHandle Open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                              DWORD flags = 0) const
    {
        return platform::FileHandle(
            CreateFileW(Wide(name).c_str(), access, share, nullptr, disposition, flags, nullptr));
    }
};

} // namespace tarvel::test
