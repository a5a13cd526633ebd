// The string table: the three language files, read here from the source tree, against what the
// program loads from the copies compiled into it; and the formatter.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// id → UTF-8 text with "\n" still escaped, read straight from a file.
std::map<int, std::string> ReadTable(const std::string& name)
{
    // A missing or unreadable file yields no lines and so an empty map. The caller asserts
    // non-emptiness only for the English table; the other two are caught by the cross-checks
    // instead.
    std::ifstream file(std::string(TARVEL_RESOURCES_DIR) + "/strings/" + name);
    std::map<int, std::string> table;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines starting with '#' are skipped as comments, so they never need an
        // id.
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        // A line with no tab is reported with its file name and skipped rather than parsed.
        EXPECT_NE(tab, std::string::npos) << name << ": " << line;
        if (tab == std::string::npos) continue;
        // std::stoi reads only the leading digits, so "12x" is read as id 12. A line with no
        // leading number throws, which fails the test.
        const int id = std::stoi(line.substr(0, tab));
        // A repeated id is reported, and the later text replaces the earlier one in the map.
        EXPECT_FALSE(table.count(id)) << name << " holds " << id << " twice";
        table[id] = line.substr(tab + 1);
    }
    return table;
}

// The conversion letters of the placeholders, in order ("%%" is none).
std::vector<char> Placeholders(const std::string& text)
{
    // For "%-5d" the flag and width characters are skipped and 'd' is kept. For "100%% %s" the
    // second '%' is consumed without being recorded, so the result is {'s'}. A length modifier
    // such as 'l' in "%ld" is recorded in place of the conversion letter.
    std::vector<char> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        ++i;
        while (i < text.size() && std::string_view("-+ #0123456789.").find(text[i]) != std::string_view::npos) ++i;
        // A '%' that ends the text records nothing, because i has already reached the end.
        if (i < text.size() && text[i] != '%') found.push_back(text[i]);
    }
    return found;
}

// Ties a language file to its id offset and to the language index that selects it.
struct Block {
    const char* file;
    int base; // the file's id of text n is base + n
    int language;
};
// The array index is used both as the index into the tables and as the language number. The bases
// do not follow language order: language 1 has the lowest base, 10000.
constexpr Block kBlocks[] = {{"en.txt", 20000, 0}, {"zh-Hant.txt", 10000, 1}, {"zh-Hans.txt", 30000, 2}};

class LanguageScope {
public:
    // Saves the shared AppData().language and restores it on destruction, so a failed assertion
    // cannot leave another language set for later tests.
    explicit LanguageScope(int language) : previous_(AppData().language) { AppData().language = language; }
    ~LanguageScope() { AppData().language = previous_; }

private:
    int previous_;
};

} // namespace

TEST(StringTable, EveryTextIsInAllThreeLanguagesWithTheSamePlaceholders)
{
    std::map<int, std::string> tables[3];
    for (int b = 0; b < 3; ++b) tables[b] = ReadTable(kBlocks[b].file);
    ASSERT_FALSE(tables[0].empty());

    for (int b = 0; b < 3; ++b) {
        for (const auto& [id, text] : tables[b]) {
            // Text n of a file is its id minus the file's base. For example, en.txt id 20019 is
            // text 19.
            const int n = id - kBlocks[b].base;
            // Keeping n in 1..999 keeps each file inside its own block, and the blocks are 10000
            // apart, so they cannot overlap.
            ASSERT_TRUE(n >= 1 && n <= 999) << kBlocks[b].file << " holds id " << id << " outside its block";
            EXPECT_FALSE(text.empty()) << id;
            // Each text is looked up in all three files, including its own. So every file must
            // hold the same set of text numbers, with the placeholder letters in the same order in
            // each.
            for (int other = 0; other < 3; ++other) {
                const auto found = tables[other].find(kBlocks[other].base + n);
                ASSERT_NE(found, tables[other].end()) << "text " << n << " is missing in " << kBlocks[other].file;
                EXPECT_EQ(Placeholders(found->second), Placeholders(text)) << "text " << n;
            }
        }
    }
    // The font face is a face, not a translation.
    EXPECT_EQ(tables[0].at(20021), "Arial");
    // Text 21 holds a font face name, so each language expects its own value rather than a
    // translation of the English one.
    EXPECT_EQ(tables[1].at(10021), "Noto Sans CJK TC");
    EXPECT_EQ(tables[2].at(30021), "Noto Sans CJK SC");
}

TEST(StringTable, TheLanguageDecidesTheBlockAtEveryLoad)
{
    const struct {
        int language;
        int base;
        const wchar_t* text19;
    } cases[] = {{0, 10000, L"Login online successful!!"}, {1, 0, L"線上登入成功！"}, {2, 20000, L"在线登录成功！"}};
    for (const auto& c : cases) {
        LanguageScope scope(c.language);
        // The loader reads id 10000 + n + base. Language 0 with base 10000 gives 20019 for text
        // 19, which is en.txt's block. Language 1 gives 10019 and language 2 gives 30019.
        EXPECT_EQ(AppData().GetStringIdBase(), c.base);
        EXPECT_EQ(LoadUiText(19), c.text19) << c.language;
        EXPECT_EQ(LoadUiText(19), LoadStringById(10000 + 19 + c.base));
    }
    // The scope has ended here, yet an explicit id loads the same text whatever the language. The
    // loaded text holds real newlines, whereas ReadTable keeps them escaped.
    EXPECT_EQ(LoadStringById(20026), L"Unable to connect to Tarvel servers！ \n\nCode：%d");
    EXPECT_EQ(LoadStringById(20999), L"") << "an absent id loads empty";
    // Id 26 lies below every block, so it is absent; the loader does not add the base itself.
    EXPECT_EQ(LoadStringById(26), L"") << "ids are not shifted by the loader";
}

TEST(StringTable, FormatterFillsMatchingArgumentsOnly)
{
    {
        LanguageScope scope(0);
        // FormatUiText loads text n in the current language and fills it. Text 25 takes a text and
        // then a number.
        EXPECT_EQ(FormatUiText(25, L"Projects", 53), L"Safe Box [Projects] cannot be connected.\n\nCode : 53");
        EXPECT_EQ(FormatUiText(600, -7), L"Failed to get cloud authorization.\n\nCode : -7");
    }
    {
        LanguageScope scope(1);
        EXPECT_EQ(FormatUiText(25, std::wstring(L"專案"), 5), L"無法連線至保險箱 [專案]。\n\n錯誤碼：5");
    }

    const struct {
        const wchar_t* format;
        std::wstring expected;
    } matching[] = {
        {L"%s=%d", L"名字=42"},
        {L"100%% %s %d", L"100% 名字 42"},
        {L"[%5s|%-3d]", L"[   名字|42 ]"},
        {L"[%-4s|%03d]", L"[名字  |042]"},
        {L"%.1s %x", L"名 2a"},
    };
    // Width and precision count characters, not bytes. "%5s" pads the two-character name with
    // three spaces, "%-3d" gives "42 ", "%.1s" keeps one character and "%x" turns 42 into "2a".
    for (const auto& c : matching) EXPECT_EQ(FormatText(c.format, {L"名字", 42}), c.expected) << c.format;
    // An int argument of -1 printed with %u or %x shows its 32-bit pattern: 4294967295 and
    // ffffffff.
    EXPECT_EQ(FormatText(L"%u %x", {-1, -1}), L"4294967295 ffffffff") << "an int stays 32 bits";
    // A 64-bit argument keeps all its bits under %d: 1 << 40 prints as 1099511627776.
    EXPECT_EQ(FormatText(L"%d", {std::int64_t{1} << 40}), L"1099511627776");

    const struct {
        const wchar_t* format;
        std::initializer_list<FormatArg> args;
    } slips[] = {
        {L"%d %s", {L"text", 1}},   // swapped
        {L"%s", {1}},               // a number for a text
        {L"%d", {L"1"}},            // a text for a number
        {L"%s %d", {L"only one"}},  // too few
        {L"%d", {1, 2}},            // too many
        {L"%f", {1}},               // a conversion the table never uses
        {L"%n", {1}},
        {L"%*d", {1, 2}},
        {L"50%", {}},               // a lone "%" at the end
        {L"%099999d", {1}},         // a width beyond reason
    };
    // Each slip returns an empty string rather than partly filled text. That covers wrong types,
    // wrong counts, unsupported conversions, a trailing '%' and an oversized width.
    for (const auto& c : slips) EXPECT_EQ(FormatText(c.format, c.args), L"") << c.format;
}
