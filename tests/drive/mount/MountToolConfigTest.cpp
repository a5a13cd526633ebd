/*
 * Tests ParseMountToolConfig on JSON built by the fixture, whose TempDir serves as the backing
 * folder so the folder check passes. Config fills every top-level field with valid values and lets
 * a case replace only the boxes, the levelKeys object or the name key; Box builds one box entry
 * with optional extra members appended. One test reads a valid document and checks every copied
 * field, and the other runs a table of broken documents and checks that each fails with the
 * expected piece of reason.
 */
#include "tests/drive/mount/MountToolConfig.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using tarvel::test::TempDir;
using tarvel::tool::MountToolConfig;
using tarvel::tool::ParseMountToolConfig;

namespace {

// Base64 of 32 bytes 0x00..0x1f, and of 32 bytes 0x40..0x5f.
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKeyB = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

class MountToolConfigTest : public ::testing::Test {
protected:
    TempDir dir{"toolconfig"};

    // The default levelKeys hold levels 3 and 255, which with personalLevel 3 cover both a level-3
    // box and the personal safe; an empty keys argument selects these defaults, so a case cannot
    // ask for an empty object this way.
    std::string Config(const std::string& boxes, const std::string& keys = "",
                       const std::string& nameKey = kKeyA) const
    {
        std::string levelKeys =
            keys.empty() ? "{\"3\": \"" + kKeyB + "\", \"255\": \"" + kKeyA + "\"}" : keys;
        return "{\"volumeLabel\": \"Tarvel\", \"personalLevel\": 3, \"nameKey\": \"" + nameKey +
               "\", \"accessLogDb\": \"" + (dir / "_ZQPARecord.db").string() +
               "\", \"levelKeys\": " + levelKeys + ", \"boxes\": " + boxes + "}";
    }
    // extra is pasted straight after the level, so it must begin with a comma.
    std::string Box(const std::string& name, int level, const std::string& extra = "") const
    {
        return "{\"name\": \"" + name + "\", \"path\": \"" + dir.str() +
               "\", \"level\": " + std::to_string(level) + extra + "}";
    }
};

TEST_F(MountToolConfigTest, ShapeOfTheDocsIsRead)
{
    MountToolConfig config;
    std::string error;
    ASSERT_TRUE(
        ParseMountToolConfig(Config("[" + Box("Team", 3, ", \"encryptNames\": true, \"readOnly\": false") +
                                    ", " + Box("Mine", 255) + "]"),
                             config, error))
        << error;
    EXPECT_EQ(config.para.volumeLabel, L"Tarvel");
    EXPECT_EQ(config.para.personalLevel, 3);
    EXPECT_EQ(config.para.fileSuffix, L".QUORV");
    EXPECT_EQ(config.para.nameSuffix, L"@TV");
    EXPECT_EQ(config.para.accessLogDbPath, (dir / "_ZQPARecord.db").string());
    ASSERT_EQ(config.levelKeys.size(), 2u);
    ASSERT_EQ(config.boxes.size(), 2u);
    EXPECT_EQ(config.boxes[0].name, L"Team");
    EXPECT_EQ(config.boxes[0].level, 3);
    EXPECT_TRUE(config.boxes[0].encryptNames);
    EXPECT_FALSE(config.boxes[0].readOnly);
    // The parser appends '/' when it is missing, so the stored path ends in one however dir.str()
    // is written.
    EXPECT_EQ(config.boxes[0].realPath.back(), L'/');
    // The last byte comes from kKeyA, the default name key copied into every box.
    EXPECT_EQ(config.boxes[0].nameKey[31], 0x1f);
    EXPECT_EQ(config.boxes[1].level, 255);
}

TEST_F(MountToolConfigTest, BadInputIsRefusedWithAReason)
{
    const std::string shortKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"; // 30 bytes
    // Each reason need only be a substring of the message, so the invalid-JSON case checks just
    // the prefix the parser puts before the reader's text; kKeyA + "AA" fails because that text is
    // not the canonical encoding of 32 bytes, and the personal-safe case gives only level 255's
    // key, leaving personalLevel 3 without one.
    const struct {
        std::string json;
        std::string reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {"{\"personalLevel\": 3}", "\"volumeLabel\" is missing"},
        {Config("[" + Box("Team", 3) + "]", "", shortKey),
         "\"nameKey\" must be the Base64 of exactly 32 bytes"},
        {Config("[" + Box("Team", 3) + "]", "", kKeyA + "AA"), "\"nameKey\""},
        {Config("[" + Box("Team", 3) + "]", "{\"3\": \"" + shortKey + "\"}"), "the key of level 3"},
        {Config("[" + Box("Team", 3) + "]", "{\"256\": \"" + kKeyA + "\"}"), "\"256\" is not a level id"},
        {Config("[]"), "\"boxes\" must be a non-empty array"},
        {Config("[{\"name\": \"Team\", \"level\": 3}]"), "boxes[0]: \"path\" is missing"},
        {Config("[" + Box("Team", 4) + "]"), "no key for level 4"},
        {Config("[" + Box("Team", 256) + "]"), "\"level\" must be from 0 to 255"},
        {Config("[" + Box("Te/am", 0) + "]"), "one folder name"},
        {Config("[" + Box("Team", 0) + ", " + Box("Team", 3) + "]"), "listed already"},
        {Config("[" + Box("Team", 0, ", \"readOnly\": 1") + "]"), "\"readOnly\" must be true or false"},
        {Config("[" + Box("Mine", 255) + "]", "{\"255\": \"" + kKeyA + "\"}"), "personal safe needs"},
        {Config("[{\"name\": \"Team\", \"path\": \"" + (dir / "missing").string() + "\", \"level\": 0}]"),
         "is not an existing folder"},
    };
    for (const auto& c : cases) {
        MountToolConfig config;
        std::string error;
        EXPECT_FALSE(ParseMountToolConfig(c.json, config, error)) << c.json;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "error: " << error << "\nwanted: " << c.reason;
    }
}

} // namespace
