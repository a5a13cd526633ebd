#pragma once
// The user interface's texts. Text n of the current language has the id
// 10000 + n + AppData().GetStringIdBase(): 20000 + n English, 10000 + n Traditional Chinese,
// 30000 + n Simplified Chinese; ids outside that scheme (such as the language names) are looked up
// as they are. The three blocks are read from the string-table files compiled into the program.
//
// Formatting fills "%d" (and the other integer conversions d, i, u, x, X) with integers and "%s"
// with wide strings, in order; flags, a width and a precision may come between "%" and the letter,
// "%%" is a "%". A text whose placeholders do not match the arguments in number and kind, a slip
// in a translation, formats to the empty text rather than reading a wrong argument.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

// The text of the id; empty when there is none.
std::wstring LoadStringById(int id);
// Text n in the current language.
std::wstring LoadUiText(int n);

class FormatArg {
public:
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t>,
                                        int> = 0>
    FormatArg(T value)
        : isText_(false), value_(static_cast<long long>(value)), bits_(sizeof(T) * 8)
    {
    }
    FormatArg(const wchar_t* text) : isText_(true), text_(text ? text : L"") {}
    FormatArg(const std::wstring& text) : isText_(true), text_(text) {}
    FormatArg(std::wstring_view text) : isText_(true), text_(text) {}
    // "%s" takes wide text only: narrow text in a wide format is the classic wrong read.
    FormatArg(const char*) = delete;
    FormatArg(const std::string&) = delete;

    bool isText() const { return isText_; }
    long long value() const { return value_; }
    unsigned long long unsignedValue() const;
    std::wstring_view text() const { return text_; }

private:
    bool isText_;
    long long value_ = 0;
    unsigned bits_ = 0;
    std::wstring_view text_;
};

std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args);

// Text n in the current language, filled with the arguments.
template <class... Args>
std::wstring FormatUiText(int n, const Args&... args)
{
    return FormatText(LoadUiText(n), {FormatArg(args)...});
}
