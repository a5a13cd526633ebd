#pragma once
// A drive with real backing folders: boxes added to the process-wide table and parameters made
// active for the test, both cleared again after it.

#include "Common/util/Utils.h"
#include "drive/box/PathMapping.h"
#include "drive/box/SafeboxTable.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarvel::test {

class BoxFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSafeboxTable();
        para.fileSuffix = L".QUORV";
        para.nameSuffix = L"@TV";
        para.hiddenNames = {L"~sync.record"};
        para.personalLevel = 7;
        ActiveMappingDiskPara = &para;
    }
    void TearDown() override
    {
        ActiveMappingDiskPara = nullptr;
        ClearSafeboxTable();
    }

    // A new backing folder, as a POSIX path ending in '/'.
    std::wstring Folder(const std::string& name)
    {
        std::filesystem::create_directories(dir.path() / name);
        return Utf8ToWide((dir.path() / name).string()) + L"/";
    }

    SafeboxData MakeBox(const std::wstring& name, int level, bool encryptNames, const std::wstring& realPath)
    {
        SafeboxData box;
        box.name = name;
        box.level = level;
        box.encryptNames = encryptNames;
        box.realPath = realPath;
        std::copy(nameKey.begin(), nameKey.end(), box.nameKey);
        return box;
    }

    // The stored form of one name component in a box that encrypts names.
    std::wstring E(const std::string& name) const { return boxoracle::EncryptedName(name, nameKey) + L"@TV"; }

    static std::string Narrow(const std::wstring& wide) { return WideToUtf8(wide); }

    TempDir dir{"box"};
    MappingDiskPara para;
    const Bytes nameKey = boxoracle::Pattern(32, 0x11);
};

} // namespace tarvel::test
