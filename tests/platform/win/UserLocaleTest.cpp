/*
 * Checks that LangIdFromLocaleName maps a locale name's language and region to a language id, with
 * 1033 for the table's other names, and that GetUserDefaultLangID is decided by the first
 * non-empty variable among LC_ALL, LC_MESSAGES and LANG.
 */
#include "platform/win/UserLocale.h"

#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

using tarvel::test::ScopedEnv;

TEST(UserLocale, LanguageIdOfALocaleName)
{
    // Case is ignored ("ZH_tw"), a bare "zh" gets the same id as zh_CN, and "zhx" is not taken as
    // zh.
    const struct {
        const char* name;
        LANGID id;
    } cases[] = {
        {"zh_TW.UTF-8", 1028},
        {"zh_HK.UTF-8", 3076},
        {"zh_MO", 5124},
        {"zh_CN.GB18030", 2052},
        {"zh_SG.UTF-8", 4100},
        {"zh", 2052},
        {"zh@Hant", 1028},
        {"ZH_tw", 1028},
        {"en_US.UTF-8", 1033},
        {"fr_FR.UTF-8", 1033},
        {"C", 1033},
        {"POSIX", 1033},
        {"", 1033},
        {nullptr, 1033},
        {"zhx_TW.UTF-8", 1033},
    };
    for (const auto& c : cases) EXPECT_EQ(LangIdFromLocaleName(c.name), c.id) << (c.name ? c.name : "null");
}

TEST(UserLocale, TheFirstSetVariableDecides)
{
    // All three are cleared first, so the environment the test runs in can't decide the result.
    ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), lang("LANG", std::nullopt);
    EXPECT_EQ(GetUserDefaultLangID(), 1033);
    {
        ScopedEnv l("LANG", "zh_TW.UTF-8");
        EXPECT_EQ(GetUserDefaultLangID(), 1028);
        ScopedEnv m("LC_MESSAGES", "zh_CN.UTF-8");
        // LC_MESSAGES outranks LANG, so zh_CN wins over the zh_TW that is still set.
        EXPECT_EQ(GetUserDefaultLangID(), 2052);
        ScopedEnv empty("LC_ALL", "");
        EXPECT_EQ(GetUserDefaultLangID(), 2052) << "an empty variable counts as unset";
        ScopedEnv a("LC_ALL", "en_US.UTF-8");
        EXPECT_EQ(GetUserDefaultLangID(), 1033);
    }
}
