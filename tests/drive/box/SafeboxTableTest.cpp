/*
 * Checks the records, the level key table and the safebox table that the drive reads from. A
 * LevelKeyTable keeps one key text per level from 0 to 255, with its decoded bytes beside it.
 * Replace swaps in a whole new map, and snapshots taken earlier keep the old one. The safebox
 * table pairs a name-to-box map with a list of every accepted name. Each add or insert publishes a
 * new table, so a held table never changes. Tests of the tables use the fixture; record and key
 * tests stand alone.
 */
#include "tests/drive/box/BoxFixture.h"

#include "drive/format/FileCrypto.h"

#include <gmock/gmock.h>

namespace tarvel::test {
namespace {

using ::testing::ElementsAre;

// Copies the string's bytes without a terminator, so key texts compare byte for byte with what
// Find returns.
std::vector<char> Text(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

TEST(SafeboxRecords, NewRecordsAreEmpty)
{
    // Every field of a fresh box starts empty, false or zero, the 32-byte name key included.
    SafeboxData box;
    EXPECT_TRUE(box.realPath.empty());
    EXPECT_TRUE(box.name.empty());
    EXPECT_FALSE(box.encryptNames);
    EXPECT_FALSE(box.readOnly);
    EXPECT_EQ(Bytes(box.nameKey, box.nameKey + 32), Bytes(32, 0));
    EXPECT_EQ(box.level, 0);

    MappingDiskPara para;
    EXPECT_TRUE(para.fileSuffix.empty() && para.nameSuffix.empty() && para.volumeLabel.empty());
    EXPECT_TRUE(para.levelKeys.Empty());
    EXPECT_TRUE(para.hiddenNames.empty());
    EXPECT_TRUE(para.accessLogDbPath.empty());
    EXPECT_EQ(para.personalLevel, 0);
    EXPECT_FALSE(para.debugLog);
}

TEST(SafeboxRecords, CopyOfParametersCarriesTheKeysAndStaysApart)
{
    MappingDiskPara para;
    para.fileSuffix = L".QUORV";
    para.hiddenNames = {L"~sync.record"};
    ASSERT_TRUE(para.levelKeys.Insert(3, Text("k3")));

    // The copy is made once the key is in, so it must carry level 3 as well as the suffix and the
    // hidden names.
    MappingDiskPara copy = para;
    std::vector<char> text;
    ASSERT_TRUE(copy.levelKeys.Find(3, text));
    EXPECT_EQ(text, Text("k3"));
    EXPECT_EQ(copy.fileSuffix, L".QUORV");
    EXPECT_EQ(copy.hiddenNames.count(L"~sync.record"), 1u);

    // A reload of one must not show in the other.
    copy.levelKeys.Clear();
    ASSERT_TRUE(para.levelKeys.Insert(5, Text("k5")));
    EXPECT_TRUE(copy.levelKeys.Empty());
    EXPECT_EQ(para.levelKeys.Size(), 2u);
}

// A second Insert for a level returns false and keeps the first text; AddLevelKey does the same on
// a plain map.
TEST(LevelKeys, FirstKeyOfALevelStays)
{
    LevelKeyTable table;
    EXPECT_TRUE(table.Insert(3, Text("first")));
    EXPECT_FALSE(table.Insert(3, Text("second")));
    std::vector<char> text;
    ASSERT_TRUE(table.Find(3, text));
    EXPECT_EQ(text, Text("first"));

    LevelKeyMap map;
    EXPECT_TRUE(AddLevelKey(map, 255, Text("personal")));
    EXPECT_FALSE(AddLevelKey(map, 255, Text("other")));
    EXPECT_EQ(map.at(255), Text("personal"));
}

TEST(LevelKeys, IdsOutsideOneByteAreRefused)
{
    LevelKeyTable table;
    LevelKeyMap map;
    // Cut to eight bits, 256 would become 0 and 511 would become 255, so a truncating check would
    // wrongly accept them; 0 and 255 are the true bounds.
    for (int id : {-1, 256, 511}) {
        EXPECT_FALSE(table.Insert(id, Text("k"))) << id;
        EXPECT_FALSE(AddLevelKey(map, id, Text("k"))) << id;
    }
    EXPECT_TRUE(table.Empty());
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(table.Insert(0, Text("k")));
    EXPECT_TRUE(table.Insert(255, Text("k")));
}

TEST(LevelKeys, ReplacePublishesAWholeMapAndOldSnapshotsStay)
{
    LevelKeyTable table;
    table.Insert(3, Text("old"));
    // The snapshot shares the map published at this moment, so Replace must leave it at one entry
    // holding "old".
    auto before = table.Snapshot();
    LevelKeyMap next;
    AddLevelKey(next, 3, Text("new"));
    AddLevelKey(next, 255, Text("personal"));
    table.Replace(std::move(next));

    EXPECT_EQ(before->size(), 1u);
    EXPECT_EQ(before->at(3), Text("old"));
    EXPECT_EQ(table.Size(), 2u);
    std::vector<char> text;
    ASSERT_TRUE(table.Find(3, text));
    EXPECT_EQ(text, Text("new"));
    EXPECT_FALSE(table.Find(4, text));
}

class SafeboxTableTest : public BoxFixture {};

// The table keeps each level's key decoded beside its text. Every change of the table must show in
// the decoded keys at once: a wrap or unwrap after a reload uses the new key, never the old one.
TEST(LevelKeys, DecodedKeysFollowEveryChange)
{
    const Bytes k1 = boxoracle::Pattern(32, 1), k2 = boxoracle::Pattern(32, 2),
                k5 = boxoracle::Pattern(32, 5);
    const Bytes fileKey = boxoracle::Pattern(32, 9);
    LevelKeyTable table;
    std::vector<char> text;
    ByteVec key;
    // Before any key is published, the three-argument Find fails as well.
    EXPECT_FALSE(table.Find(3, text, key));

    table.Replace(LevelKeyMap{{3, boxoracle::Base64Chars(k1)}});
    ASSERT_TRUE(table.Find(3, text, key));
    EXPECT_EQ(key, k1);
    EXPECT_EQ(text, boxoracle::Base64Chars(k1));

    // Copied while level 3 holds k1; after the Replace below, the copy must still give k1.
    LevelKeyTable copy = table;
    table.Replace(LevelKeyMap{{3, boxoracle::Base64Chars(k2)}});
    ASSERT_TRUE(table.Find(3, text, key));
    EXPECT_EQ(key, k2);
    ByteVec unwrapped;
    // Unwrapping a file key wrapped under k2 proves the decoded bytes really changed with the
    // Replace, not just the text.
    ASSERT_TRUE(DecodeSessionKey(kKeyTypeAes, key, boxoracle::AesCbcZeroIv(k2, fileKey, true), unwrapped));
    EXPECT_EQ(unwrapped, fileKey);
    ASSERT_TRUE(copy.Find(3, text, key)) << "a copy keeps the map it was made from";
    EXPECT_EQ(key, k1);

    // Insert publishes a new map as well; adding level 5 must leave level 3 decoded as k2.
    ASSERT_TRUE(table.Insert(5, boxoracle::Base64Chars(k5)));
    ASSERT_TRUE(table.Find(5, text, key));
    EXPECT_EQ(key, k5);
    ASSERT_TRUE(table.Find(3, text, key));
    EXPECT_EQ(key, k2);

    // A text that does not decode gives no key, and an unwrap with it fails.
    table.Replace(LevelKeyMap{{3, Text("not base64 at all!")}});
    // The level is still found and its text returned, but the decoded key is empty, so callers
    // must check it before use.
    ASSERT_TRUE(table.Find(3, text, key));
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(DecodeSessionKey(kKeyTypeAes, key, boxoracle::AesCbcZeroIv(k2, fileKey, true), unwrapped));

    // Clear drops every level, so both 3 and 5 miss afterwards.
    table.Clear();
    EXPECT_FALSE(table.Find(3, text, key));
    EXPECT_FALSE(table.Find(5, text, key));
}

TEST_F(SafeboxTableTest, DuplicateNamesKeepTheFirstBoxAndAreListedTwice)
{
    std::vector<SafeboxData> boxes;
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 3, false, L"/srv/first/"), &boxes));
    ASSERT_TRUE(AddSafebox(MakeBox(L"Other", 0, false, L"/srv/other/"), &boxes));
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 5, true, L"/srv/second/"), &boxes));

    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    EXPECT_EQ(box.realPath, L"/srv/first/");
    EXPECT_EQ(box.level, 3);
    EXPECT_THAT(GetSafeboxNameList(), ElementsAre(L"Team", L"Other", L"Team"));
    EXPECT_EQ(GetSafeboxTable()->boxes.size(), 2u);
    // The mount manager's own list keeps every box it was given.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].realPath, L"/srv/second/");
}

TEST_F(SafeboxTableTest, ManyBoxesAtOnceGiveTheTableThatOneByOneWould)
{
    const auto before = GetSafeboxTable();
    std::vector<SafeboxData> boxes;
    // Of five boxes, Bad (level 300) and the nameless one are refused, giving 2; the duplicate
    // Team is accepted, not refused, and only its first copy stays in the table.
    const std::size_t refused = AddSafeboxes({MakeBox(L"Team", 3, false, L"/srv/first/"),
                                              MakeBox(L"Bad", 300, false, L"/srv/bad/"),
                                              MakeBox(L"Other", 0, false, L"\\srv\\other\\"),
                                              MakeBox(L"Team", 5, true, L"/srv/second/"),
                                              MakeBox(L"", 0, false, L"/srv/none/")},
                                             &boxes);
    EXPECT_EQ(refused, 2u);
    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    EXPECT_EQ(box.realPath, L"/srv/first/");
    ASSERT_TRUE(FindSafebox(L"Other", box));
    // The backslashes given for Other come back as slashes, in the table and in the caller's
    // vector.
    EXPECT_EQ(box.realPath, L"/srv/other/");
    EXPECT_FALSE(IsSafeboxKnown(L"Bad"));
    EXPECT_THAT(GetSafeboxNameList(), ElementsAre(L"Team", L"Other", L"Team"));
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].realPath, L"/srv/other/");
    // The table taken before the batch was empty and must stay empty after it.
    EXPECT_TRUE(before->boxes.empty()) << "a table taken before stays as it was";

    // Many more on top, in one step.
    std::vector<SafeboxData> many;
    for (int i = 0; i < 10000; ++i)
        many.push_back(MakeBox(L"B" + std::to_wstring(i), 0, false, L"/srv/b" + std::to_wstring(i) + L"/"));
    // Adding 10000 distinct names on top gives 2 + 10000 = 10002 table entries and 3 + 10000 =
    // 10003 listed names.
    EXPECT_EQ(AddSafeboxes(many), 0u);
    EXPECT_EQ(GetSafeboxTable()->boxes.size(), 10002u);
    EXPECT_EQ(GetSafeboxNameList().size(), 10003u);
    ASSERT_TRUE(FindSafebox(L"B9999", box));
    EXPECT_EQ(box.realPath, L"/srv/b9999/");
}

TEST_F(SafeboxTableTest, AddingManyAtOnceMatchesAddingOneByOne)
{
    // The helper publishes its boxes in one step; the table must be what single adds would make.
    const std::vector<SafeboxData> boxes = {
        MakeBox(L"Team", 3, false, L"\\srv\\first"), MakeBox(L"", 0, false, L"/srv/nameless/"),
        MakeBox(L"Other", 0, false, L"/srv/other/"), MakeBox(L"Team", 5, true, L"/srv/second/")};
    // Four boxes go in, and only the nameless one is refused; the second Team is kept out of the
    // table but listed.
    EXPECT_EQ(AddSafeboxes(boxes), 1u) << "the nameless box is refused";
    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    // "\\srv\\first" turns into "/srv/first": separators are converted, but no trailing slash is
    // added.
    EXPECT_EQ(box.realPath, L"/srv/first");
    EXPECT_EQ(box.level, 3);
    EXPECT_THAT(GetSafeboxNameList(), ElementsAre(L"Team", L"Other", L"Team"));
    EXPECT_EQ(GetSafeboxTable()->boxes.size(), 2u);
}

TEST_F(SafeboxTableTest, NamesCompareExactly)
{
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 0, false, L"/srv/team/")));
    EXPECT_TRUE(IsSafeboxKnown(L"Team"));
    // Lookups are case-sensitive, so other casings of a known name miss.
    EXPECT_FALSE(IsSafeboxKnown(L"team"));
    EXPECT_FALSE(IsSafeboxKnown(L"TEAM"));
    SafeboxData box;
    EXPECT_FALSE(FindSafebox(L"team", box));
}

TEST_F(SafeboxTableTest, BackslashesOfTheBackingPathBecomeSlashes)
{
    std::vector<SafeboxData> boxes;
    // The conversion reaches the caller's vector too, not only the table.
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 0, false, L"\\srv\\share\\team\\"), &boxes));
    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    EXPECT_EQ(box.realPath, L"/srv/share/team/");
    EXPECT_EQ(boxes.at(0).realPath, L"/srv/share/team/");
}

TEST_F(SafeboxTableTest, UncPathsThatWereNotMountedLocallyAreRefused)
{
    std::vector<SafeboxData> boxes;
    // Each path starts with two separators of either kind; none of them may enter the table, the
    // name list or the caller's vector.
    for (const wchar_t* path : {L"\\\\nas\\share\\team\\", L"//nas/share/team/", L"\\/nas/share/"}) {
        EXPECT_FALSE(AddSafebox(MakeBox(L"Team", 3, false, path), &boxes)) << Narrow(path);
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(IsSafeboxKnown(L"Team"));
    EXPECT_TRUE(GetSafeboxNameList().empty());
}

TEST_F(SafeboxTableTest, LevelsOutsideOneByteAreRefused)
{
    for (int level : {-1, 256, 511}) {
        // A box level outside 0..255 is refused, while 255 itself is accepted for a box below.
        EXPECT_FALSE(AddSafebox(MakeBox(L"Team", level, false, L"/srv/team/"))) << level;
    }
    EXPECT_TRUE(GetSafeboxTable()->boxes.empty());
    EXPECT_TRUE(AddSafebox(MakeBox(L"Personal", 255, true, L"/srv/personal/")));
}

TEST_F(SafeboxTableTest, ProfileLevelsAreNeverCutToEightBits)
{
    struct Case {
        int profile;
        bool accepted;
    } cases[] = {{0, true}, {3, true}, {254, true}, {255, false}, {256, false}, {511, false}, {-1, false}};
    for (const Case& c : cases) {
        int level = -7;
        EXPECT_EQ(SafeboxLevelFromProfile(c.profile, level), c.accepted) << c.profile;
        // On refusal the output is left untouched, which the -7 seed shows.
        EXPECT_EQ(level, c.accepted ? c.profile : -7) << c.profile;
    }
}

TEST_F(SafeboxTableTest, BoxesThatCannotBeReachedAreRefused)
{
    // An empty name, "..", a name with either separator, or an empty backing path each make the
    // box unreachable and refused.
    EXPECT_FALSE(AddSafebox(MakeBox(L"", 0, false, L"/srv/a/")));
    EXPECT_FALSE(AddSafebox(MakeBox(L"..", 0, false, L"/srv/a/")));
    EXPECT_FALSE(AddSafebox(MakeBox(L"a\\b", 0, false, L"/srv/a/")));
    EXPECT_FALSE(AddSafebox(MakeBox(L"a/b", 0, false, L"/srv/a/")));
    EXPECT_FALSE(AddSafebox(MakeBox(L"Team", 0, false, L"")));
    EXPECT_TRUE(GetSafeboxNameList().empty());
}

TEST_F(SafeboxTableTest, MountInsertKeepsExistingBoxesAndUnmountEmptiesBoth)
{
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 3, false, L"/srv/team/")));
    std::vector<SafeboxData> boxes{MakeBox(L"Team", 5, false, L"/srv/other/"),
                                   MakeBox(L"New", 0, false, L"/srv/new/"),
                                   MakeBox(L"Bad", 0, false, L"//nas/bad/")};
    // Of three boxes only Bad, a UNC path, is refused; the clashing Team is skipped without
    // counting as refused.
    EXPECT_EQ(InsertSafeboxes(boxes), 1u);

    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    EXPECT_EQ(box.realPath, L"/srv/team/");
    EXPECT_TRUE(IsSafeboxKnown(L"New"));
    EXPECT_FALSE(IsSafeboxKnown(L"Bad"));
    // Inserted boxes join the table but not the name list, so only the earlier add is listed.
    EXPECT_THAT(GetSafeboxNameList(), ElementsAre(L"Team"));

    // Held across the clear to show that a reader's snapshot keeps both boxes.
    auto held = GetSafeboxTable();
    ClearSafeboxTable();
    EXPECT_TRUE(GetSafeboxTable()->boxes.empty());
    EXPECT_TRUE(GetSafeboxNameList().empty());
    // A reader that took the table before the unmount keeps a whole one.
    EXPECT_EQ(held->boxes.size(), 2u);
}

} // namespace
} // namespace tarvel::test
