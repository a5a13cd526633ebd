#pragma once
// The user's default language as a Windows language id, taken from the POSIX locale settings of the
// process's environment.

#include "platform/win/Win32Types.h"

using LANGID = WORD;

// The language id of a locale name such as "zh_TW.UTF-8" or "en_US": the Chinese locales give
// 1028 (Taiwan), 3076 (Hong Kong), 5124 (Macao), 2052 (China and bare "zh"), 4100 (Singapore); a
// script modifier "@Hant" or "@Hans" decides a Chinese locale without a known territory. Every
// other name, "C" and "POSIX" included, gives 1033 (English, United States): the program offers
// only English and the two Chinese scripts, so no other language needs its own id here.
LANGID LangIdFromLocaleName(const char* name);

// LangIdFromLocaleName of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty (the
// order in which the C library picks the language of messages); 1033 when none is.
LANGID GetUserDefaultLangID();
