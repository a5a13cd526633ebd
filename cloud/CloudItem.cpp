/*
 * Helpers shared by the cloud providers: copying an item, the browser's folder-first, case-blind
 * order, the upload name taken from a local path, and the check for characters a service refuses.
 */
#include "cloud/CloudItem.h"

#include <cwctype>

void CopyCloudItem(const CloudItem* source, CloudItem* destination)
{
    if (!source || !destination || source == destination) return;
    *destination = *source;
}

int CompareCloudItems(const CloudItem* a, const CloudItem* b, std::intptr_t)
{
    // The kind decides before the name: folder "b" sorts before file "a".
    if (a->isFolder != b->isFolder) return a->isFolder ? -1 : 1;
    const std::wstring& x = a->name;
    const std::wstring& y = b->name;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        auto cx = static_cast<std::wint_t>(std::towlower(static_cast<std::wint_t>(x[i])));
        auto cy = static_cast<std::wint_t>(std::towlower(static_cast<std::wint_t>(y[i])));
        // Each unit is lowered with towlower, so the result follows the current C locale.
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (x.size() == y.size()) return 0;
    // When one name is a prefix of the other, the shorter sorts first: "ab" before "abc".
    return x.size() < y.size() ? -1 : 1;
}

std::wstring LocalFileNameOf(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool CloudServiceTakesName(const std::wstring& name, const wchar_t* refused, const wchar_t* service,
                           std::wstring& text)
{
    const std::size_t at = name.find_first_of(refused);
    if (at == std::wstring::npos) return true;
    // Only the first refused character is cited: for "a/b\c" with refused "/\", the text names
    // '/'.
    text = L"The name \"" + name + L"\" cannot be stored in " + service + L": it holds \"" + name[at] + L"\".";
    return false;
}
