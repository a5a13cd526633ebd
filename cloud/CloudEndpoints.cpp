/*
 * Resolves a cloud service's base URL. A set, non-empty environment variable wins; otherwise a
 * non-empty stored value; otherwise the built-in default. The chosen text must pass IsHttpsUrl or
 * the result is empty, and trailing slashes are trimmed before it is decoded to a wide string.
 */
#include "cloud/CloudEndpoints.h"

#include <cstdlib>

#include "Common/config/ZQ_Config.h"
#include "platform/win/Utf8.h"

namespace tarvel::cloud {

bool IsHttpsUrl(const std::string& url)
{
    static const std::string scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    char first = url[scheme.size()];
    if (first == '/' || first == '?' || first == '#' || first == ':') return false;
    // The loop covers the whole URL, scheme included: any control byte, space, DEL or non-ASCII
    // byte refuses it.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

std::wstring ReadEndpointUrl(const Endpoint& endpoint)
{
    std::string url = endpoint.defaultUrl;
    if (const char* env = std::getenv(endpoint.envVar); env && *env) {
        url = env;
    } else {
        std::string stored;
        if (RegReadString("Software\\Holmvard\\Tarvel", endpoint.valueName, stored) && !stored.empty()) url = stored;
    }
    if (!IsHttpsUrl(url)) return std::wstring();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return tarvel::platform::DecodeUtf8Lenient(url);
}

}  // namespace tarvel::cloud
