#include "agent/app/UiFont.h"

#include "agent/core/StringTable.h"

void CreateUiFont(const wxFont& source, wxFont& target)
{
    const wxFont base = source.IsOk() ? source : *wxNORMAL_FONT;
    // Built whole rather than through SetFaceName, which drops a face the toolkit does not list
    // under that name; the font configuration maps such a face ("Arial") to an installed one
    // with the same metrics.
    target = wxFont(wxFontInfo(14)
                        .FaceName(wxString(LoadUiText(21)))
                        .Family(base.GetFamily())
                        .Style(base.GetStyle())
                        .Weight(base.GetNumericWeight())
                        .Underlined(base.GetUnderlined())
                        .Strikethrough(base.GetStrikethrough()));
}
