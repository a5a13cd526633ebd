/*
 * Builds the about dialog's content from a snapshot of the session. TakeAboutSnapshot copies what
 * the pages need, AuthorizationPageText and InformationPageText turn it into text, and
 * AboutPageLook gives each page's font, colour and skin. A page is a block of lines, each followed
 * by kLineEnd.
 */
#include "agent/dialoglogic/AboutPage.h"

#include "Common/util/Utils.h"
#include "agent/core/AppVersion.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"

namespace forms {

namespace {

// Each line of a page is followed by a blank line.
constexpr wchar_t kLineEnd[] = L"\n\n";

} // namespace

AboutSnapshot TakeAboutSnapshot(const ConsoleAppData& data)
{
    AboutSnapshot state;
    state.userState = data.userState();
    if (const auto& login = data.loginInfo()) {
        state.account = login->account;
        state.server1 = login->Server1;
        state.server2 = login->Server2;
    }
    if (const auto& profile = data.userProfile()) {
        state.roleLevel = profile->role_level;
        state.roleName = profile->role_name;
        state.outdoorAllowed = profile->agent_offlineflag;
        state.outdoorPeriod = profile->agent_offlinetime;
    }
    // The stored outdoor start is read only while online or outdoor; when signed out it stays
    // empty.
    if (state.userState == 1 || state.userState == 2) {
        std::int64_t start = 0;
        if (GetOfflineTime(state.account, start)) state.outdoorStart = start;
    }
    return state;
}

std::optional<std::tm> OutdoorExpiry(std::int64_t startMs, std::int64_t periodSeconds)
{
    if (startMs == settings::kOfflineNotAllowed) return std::nullopt;
    std::int64_t end = 0;
    // The start is cut to whole seconds before the period is added: 5,500 ms with a 60 s period
    // ends 65 s after 1970.
    if (__builtin_add_overflow(startMs / 1000, periodSeconds, &end)) return std::nullopt;
    const std::time_t when = static_cast<std::time_t>(end);
    // Rejects a sum that does not survive the conversion to time_t, where time_t is narrower than
    // 64 bits.
    if (static_cast<std::int64_t>(when) != end) return std::nullopt;
    std::tm local{};
    if (!localtime_r(&when, &local)) return std::nullopt;
    return local;
}

std::wstring AuthorizationPageText(const AboutSnapshot& state)
{
    if (state.userState != 1 && state.userState != 2) return std::wstring();
    std::wstring text;
    auto line = [&text](const std::wstring& one) { text += one + kLineEnd; };
    line(FormatUiText(204, Utf8ToWide(state.account)));
    line(FormatUiText(205, Utf8ToWide(state.roleName)));
    line(FormatUiText(206, state.roleLevel));
    line(FormatUiText(207, state.outdoorAllowed ? L"Yes" : L"No"));
    if (state.outdoorStart) {
        if (const auto end = OutdoorExpiry(*state.outdoorStart, state.outdoorPeriod)) {
            // tm counts years from 1900 and months from 0, hence the corrections. The expiry line
            // is left out when there is no start or no expiry that can be represented.
            line(FormatUiText(208, end->tm_year + 1900, end->tm_mon + 1, end->tm_mday, end->tm_hour, end->tm_min,
                              end->tm_sec));
        }
    }
    line(FormatUiText(209, Utf8ToWide(state.server1)));
    line(FormatUiText(210, Utf8ToWide(state.server2)));
    return text;
}

std::wstring InformationPageText()
{
    return std::wstring(kLineEnd) + LoadUiText(203) + Utf8ToWide(kProgramVersion) + kLineEnd + kLegalNotice;
}

PageLook AboutPageLook(int page)
{
    // Any page other than 1 gets page 2's look.
    if (page == 1) return {false, 10, 40, 186, 238, 303};
    return {true, 12, 253, 201, 55, 304};
}

} // namespace forms
