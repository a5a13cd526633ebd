// The cloud record, its sort order and the interface's accessors.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/CloudItem.h"

namespace {

// Sets only the name and the kind; every other field keeps its default.
CloudItem Item(const wchar_t* name, bool folder)
{
    CloudItem i;
    i.name = name;
    i.isFolder = folder;
    return i;
}

}  // namespace

// Folders sort before files, and names compare without case, so "A" and "c" come first, then
// "a.txt" before "b.txt". A name that is a prefix of another sorts first.
TEST(CloudItem, SortsFoldersFirstThenNamesWithoutCase)
{
    std::vector<CloudItem> rows = {Item(L"b.txt", false), Item(L"A", true), Item(L"a.txt", false), Item(L"c", true)};
    std::sort(rows.begin(), rows.end(), [](const CloudItem& x, const CloudItem& y) { return CompareCloudItems(&x, &y, 0) < 0; });
    std::vector<std::wstring> names;
    for (const CloudItem& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"c", L"a.txt", L"b.txt"}));

    const CloudItem upper = Item(L"REPORT.TXT", false), lower = Item(L"report.txt", false);
    EXPECT_EQ(CompareCloudItems(&upper, &lower, 0), 0);
    const CloudItem prefix = Item(L"rep", false);
    EXPECT_LT(CompareCloudItems(&prefix, &lower, 0), 0);
    EXPECT_GT(CompareCloudItems(&lower, &prefix, 0), 0);
}

TEST(CloudItem, CopyCopiesEveryFieldAndIgnoresNull)
{
    // Aggregate order fills id, name, version, extra, isFolder and size. 1 << 40 checks that size
    // holds more than 32 bits.
    CloudItem source{L"/a/b", L"b", "rev1", "extra", true, 1ll << 40};
    CloudItem target;
    CopyCloudItem(&source, &target);
    EXPECT_EQ(target.id, source.id);
    EXPECT_EQ(target.name, source.name);
    EXPECT_EQ(target.version, source.version);
    EXPECT_EQ(target.extra, source.extra);
    EXPECT_EQ(target.isFolder, source.isFolder);
    EXPECT_EQ(target.size, source.size);

    CloudItem untouched = Item(L"keep", false);
    // A null on either side must change nothing, and copying a record onto itself must leave every
    // field as it was.
    CopyCloudItem(nullptr, &untouched);
    CopyCloudItem(&source, nullptr);
    EXPECT_EQ(untouched.name, L"keep");
    CopyCloudItem(&source, &source);
    EXPECT_EQ(source.id, L"/a/b");
    EXPECT_EQ(source.size, 1ll << 40);
}
