#pragma once
// What the about dialog shows, without the windowing library: a snapshot of the session taken when
// a tab is chosen, the text of each page built from it, and each page's look.

#include "agent/core/ConsoleAppData.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace forms {

// The legal notice of the "Information" page, the same in every language.
inline constexpr wchar_t kLegalNotice[] = L"Copyright \u00A9 Holmvard. All rights reserved.";

struct AboutSnapshot {
    int userState = 0; // 0 signed out, 1 online, 2 outdoor
    std::string account, server1, server2;
    std::int32_t roleLevel = 0;
    std::string roleName;
    bool outdoorAllowed = false;
    std::int64_t outdoorPeriod = 0;          // seconds
    std::optional<std::int64_t> outdoorStart; // the stored OfflineTime (ms since 1970), when it reads
};

// The state now: the session of `data` and the account's stored outdoor start.
AboutSnapshot TakeAboutSnapshot(const ConsoleAppData& data);

// The end of the outdoor period in local time: start / 1000 + period seconds. Nothing for the mark
// of no outdoor use, a sum beyond 64 bits or a time the local calendar cannot hold.
std::optional<std::tm> OutdoorExpiry(std::int64_t startMs, std::int64_t periodSeconds);

// Page 1 ("Authorization"): empty while signed out.
std::wstring AuthorizationPageText(const AboutSnapshot& state);
// Page 2 ("Information"): the version and the legal notice.
std::wstring InformationPageText();

struct PageLook {
    bool bold = false;
    int points = 10;
    unsigned char red = 0, green = 0, blue = 0; // the text box's background
    int skin = 0;                               // the dialog's skin image
};
// page 1 or 2.
PageLook AboutPageLook(int page);

} // namespace forms
