#pragma once
// The base URLs of the cloud services. Each is a string value under the product key, defaulting to
// the service's own address; an environment variable overrides it (tests point the clients at a
// fake). Only https is accepted: tokens never travel in clear.

#include <string>

namespace tarvel::cloud {

struct Endpoint {
    const char* valueName;   // under HKEY_LOCAL_MACHINE\Software\Holmvard\Tarvel
    const char* envVar;
    const char* defaultUrl;
};

inline constexpr Endpoint kDropboxApi{"DropboxApiUrl", "TARVEL_DROPBOX_API_URL", "https://api.dropboxapi.com"};
inline constexpr Endpoint kDropboxContent{"DropboxContentUrl", "TARVEL_DROPBOX_CONTENT_URL",
                                          "https://content.dropboxapi.com"};
inline constexpr Endpoint kGoogleApi{"GoogleApiUrl", "TARVEL_GOOGLE_API_URL", "https://www.googleapis.com"};
inline constexpr Endpoint kGoogleToken{"GoogleTokenUrl", "TARVEL_GOOGLE_TOKEN_URL", "https://www.googleapis.com"};
inline constexpr Endpoint kOneDriveApi{"OneDriveApiUrl", "TARVEL_ONEDRIVE_API_URL", "https://apis.live.net"};
inline constexpr Endpoint kOneDriveToken{"OneDriveTokenUrl", "TARVEL_ONEDRIVE_TOKEN_URL", "https://login.live.com"};

// The endpoint's base URL without a closing '/', or empty when the value in force is not an https URL.
std::wstring ReadEndpointUrl(const Endpoint& endpoint);

// True for "https://" (any letter case) followed by a host.
bool IsHttpsUrl(const std::string& url);

}  // namespace tarvel::cloud
