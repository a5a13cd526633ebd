#include "agent/controls/ToolkitLanguage.h"

#include <wx/translation.h>

void UseToolkitLanguage(int language)
{
    static int current = -1;
    if (language == current && wxTranslations::Get()) return;
    // The catalogues' own folder names; English is the toolkit's own text and has none.
    const char* name = language == 1 ? "zh_TW" : language == 2 ? "zh_CN" : "en_US";
    auto* translations = new wxTranslations();
    translations->SetLanguage(name);
    translations->AddStdCatalog();
    wxTranslations::Set(translations); // takes it, frees the one before
    current = language;
}
