/*
 * Loads the UI's texts from string-table files embedded as resources into one id-to-text map,
 * built once on first use, and fills printf-style placeholders from typed arguments. Table()
 * parses every file, in a fixed order, into the same map, so a later file's line replaces an
 * earlier one with the same id. LoadStringById and LoadUiText only read that map. FormatText walks
 * the format once and takes the arguments in order. It hands each integer conversion to snprintf
 * with an ll length, so the argument's own size never matters.
 */
#include "agent/core/StringTable.h"

#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/Resources.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

// One text a line: the id, a tab, the text; "\n", "\t" and "\\" stand for a line break, a tab
// and a backslash. Lines starting with "#" and empty lines are skipped.
void ParseTable(std::string_view file, std::unordered_map<int, std::wstring>& table)
{
    // Each pass cuts off one line; the last line needs no closing line break.
    while (!file.empty()) {
        std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
        // Strips the carriage return of files saved with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string_view::npos) continue;
        int id = 0;
        // The id must be a non-empty run of digits, so an id such as "12a", or an empty id, skips
        // the line.
        bool numeric = tab > 0;
        for (char c : line.substr(0, tab)) {
            if (c < '0' || c > '9') numeric = false;
            else id = id * 10 + (c - '0');
        }
        if (!numeric) continue;
        std::string text;
        for (std::size_t i = tab + 1; i < line.size(); ++i) {
            char c = line[i];
            // A backslash at the very end of a line is kept as it is. An escape other than n, t or
            // r yields the escaped character itself, so "\\" gives one backslash.
            if (c == '\\' && i + 1 < line.size()) {
                char next = line[++i];
                c = next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
            }
            text.push_back(c);
        }
        // A repeated id keeps the text of its last line.
        table[id] = Utf8ToWide(text);
    }
}

const std::unordered_map<int, std::wstring>& Table()
{
    // A function-local static is initialised once, on the first call, even when threads race to
    // it. A resource that is not found is skipped, and its ids stay absent.
    static const std::unordered_map<int, std::wstring> table = [] {
        std::unordered_map<int, std::wstring> t;
        for (const char* name : {"strings/en.txt", "strings/zh-Hant.txt", "strings/zh-Hans.txt", "strings/languages.txt"}) {
            if (const EmbeddedResource* file = FindResourceByName(name))
                ParseTable(std::string_view(reinterpret_cast<const char*>(file->data), file->size), t);
        }
        return t;
    }();
    return table;
}

constexpr int kMaxFieldWidth = 1024;

} // namespace

unsigned long long FormatArg::unsignedValue() const
{
    auto value = static_cast<unsigned long long>(value_);
    // Masks the value back to the width of its original type. An int of -1 (32 bits) reads as
    // 4294967295 and prints as ffffffff under %x, not as sixteen f's.
    return bits_ >= 64 ? value : value & ((1ULL << bits_) - 1);
}

std::wstring LoadStringById(int id)
{
    const auto& table = Table();
    auto found = table.find(id);
    // An unknown id gives the empty text, as does any id of a language whose file is not embedded.
    return found == table.end() ? std::wstring() : found->second;
}

std::wstring LoadUiText(int n) { return LoadStringById(10000 + n + AppData().GetStringIdBase()); }

std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args)
{
    std::wstring out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != L'%') {
            out.push_back(format[i]);
            continue;
        }
        // A lone "%" at the end of the format makes the whole result empty.
        if (++i >= format.size()) return {};
        if (format[i] == L'%') {
            out.push_back(L'%');
            continue;
        }
        std::string flags;
        while (i < format.size() && std::wstring_view(L"-+ #0").find(format[i]) != std::wstring_view::npos)
            flags.push_back(static_cast<char>(format[i++]));
        int width = 0, precision = -1;
        while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
            width = width * 10 + (format[i++] - L'0');
            // Width and precision are capped at kMaxFieldWidth, so the printed integer always fits
            // the buffer below.
            if (width > kMaxFieldWidth) return {};
        }
        if (i < format.size() && format[i] == L'.') {
            precision = 0;
            ++i;
            while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
                precision = precision * 10 + (format[i++] - L'0');
                if (precision > kMaxFieldWidth) return {};
            }
        }
        while (i < format.size() && (format[i] == L'l' || format[i] == L'h')) ++i; // sizes come from the argument
        // A conversion with no letter after it, or with no argument left, fails the whole text.
        if (i >= format.size() || next == args.end()) return {};
        const FormatArg& arg = *next++;
        const wchar_t conversion = format[i];
        if (conversion == L's') {
            if (!arg.isText()) return {};
            std::wstring_view text = arg.text();
            // For %s the precision cuts the text and the width pads it with spaces, on the right
            // when the "-" flag is given: "%-5s" with "ab" gives "ab   ".
            if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) text = text.substr(0, precision);
            std::wstring padding(width > static_cast<int>(text.size()) ? width - text.size() : 0, L' ');
            bool left = flags.find('-') != std::string::npos;
            out += left ? std::wstring(text) + padding : padding + std::wstring(text);
            continue;
        }
        if (std::wstring_view(L"diuxX").find(conversion) == std::wstring_view::npos || arg.isText()) return {};
        // Example: "%05x" with 255 builds "%05llx" and prints "000ff". The bytes are ASCII, so
        // widening each char to wchar_t is exact.
        std::string conversionFormat = "%" + flags + (width ? std::to_string(width) : "") +
                           (precision >= 0 ? "." + std::to_string(precision) : "") + "ll" +
                           static_cast<char>(conversion);
        char buffer[2 * kMaxFieldWidth + 64];
        int n = conversion == L'd' || conversion == L'i'
                    ? std::snprintf(buffer, sizeof buffer, conversionFormat.c_str(), arg.value())
                    : std::snprintf(buffer, sizeof buffer, conversionFormat.c_str(), arg.unsignedValue());
        if (n < 0) return {};
        for (int k = 0; k < n && k < static_cast<int>(sizeof buffer) - 1; ++k) out.push_back(static_cast<wchar_t>(buffer[k]));
    }
    // Arguments left over also give the empty text, so counts must match exactly.
    if (next != args.end()) return {};
    return out;
}
