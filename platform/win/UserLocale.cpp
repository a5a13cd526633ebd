/*
 * Maps a POSIX locale name to a Windows language id. It splits the name into language, territory
 * and modifier, and chooses among English (United States) and five Chinese ids.
 * GetUserDefaultLangID feeds it the first non-empty locale variable of the environment.
 * Comparisons fold ASCII case only.
 */
#include "platform/win/UserLocale.h"

#include <cstdlib>
#include <string_view>

namespace {

constexpr LANGID kEnglishUs = 1033;
constexpr LANGID kChineseTaiwan = 1028;
constexpr LANGID kChineseChina = 2052;
constexpr LANGID kChineseHongKong = 3076;
constexpr LANGID kChineseSingapore = 4100;
constexpr LANGID kChineseMacao = 5124;

// Only ASCII letters are folded, so the result does not depend on the C locale in force.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

} // namespace

LANGID LangIdFromLocaleName(const char* name)
{
    if (!name) return kEnglishUs;
    // language[_territory][.codeset][@modifier]
    std::string_view locale(name);
    std::string_view modifier;
    // The modifier is cut first because it may follow the codeset: "zh_TW.UTF-8@Hant" leaves
    // "zh_TW.UTF-8", and the dot cut then leaves "zh_TW".
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view language = locale, territory;
    if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        language = locale.substr(0, underscore);
        territory = locale.substr(underscore + 1);
    }
    // A known territory outranks the modifier: "zh_CN@Hant" gives 2052, and only "zh@Hant" or an
    // unknown territory with @Hant reaches the modifier test.
    if (!EqualNoCase(language, "zh")) return kEnglishUs;
    if (EqualNoCase(territory, "TW")) return kChineseTaiwan;
    if (EqualNoCase(territory, "HK")) return kChineseHongKong;
    if (EqualNoCase(territory, "MO")) return kChineseMacao;
    if (EqualNoCase(territory, "SG")) return kChineseSingapore;
    if (EqualNoCase(territory, "CN")) return kChineseChina;
    if (EqualNoCase(modifier, "Hant")) return kChineseTaiwan;
    return kChineseChina;
}

LANGID GetUserDefaultLangID()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return LangIdFromLocaleName(value);
    }
    return kEnglishUs;
}
