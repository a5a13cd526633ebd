#pragma once
// One file or folder of a cloud drive as its provider reports it, and the interface every provider
// implements. Results of the operations: 0 for success, the HTTP client's error for a transport
// failure, -1 for a reply that is not readable or a refused argument, a Win32 code when a local file
// cannot be read, or the provider's own error code; the text of the last failure stays in errorText.

#include <cstdint>
#include <list>
#include <string>

#include "platform/win/Win32Types.h"

struct CloudItem {
    std::wstring id;       // the provider's handle of the entry (Dropbox: its display path)
    std::wstring name;     // the entry's name in the cloud
    std::string version;   // the provider's revision text (UTF-8)
    std::string extra;     // provider-specific (UTF-8)
    bool isFolder = false;
    std::int64_t size = 0;
};

// Copies every field; nothing happens when either pointer is null.
void CopyCloudItem(const CloudItem* source, CloudItem* destination);

// The browser's sort order: folders before files, then names without regard to letter case
// (negative, 0 or positive). sortParam is the list control's and is not used.
int CompareCloudItems(const CloudItem* a, const CloudItem* b, std::intptr_t sortParam);

// The fixed texts every provider leaves in errorText.
inline constexpr const wchar_t* kCloudSendFailedText = L"something went wrong while sending http request...";
inline constexpr const wchar_t* kCloudParseFailedText = L"Failed to parse response";

// The name a local file goes up under: its path after the last '/'. Local paths are the Linux file
// system's, where a backslash is an ordinary character of a name.
std::wstring LocalFileNameOf(const std::wstring& path);

// Whether the service can store the name, told before anything is sent. When a character of the name
// is among `refused`, text names the service and the first such character, and the result is false.
bool CloudServiceTakesName(const std::wstring& name, const wchar_t* refused, const wchar_t* service,
                           std::wstring& text);

class ICloudDriveApi {
public:
    ICloudDriveApi() = default;

    virtual void SetAccessToken(const std::wstring& token) { accessToken = token; }
    // The entries of the folder are appended to items (never cleared); "root" is the account's root.
    virtual int ListFolder(const std::wstring& folderId, std::list<CloudItem>& items) = 0;
    virtual int GetMetadata(const std::wstring& id, CloudItem& item) = 0;
    // size := the file's byte count; above 0, buffer := a new[] block the caller frees with delete[];
    // at 0 the buffer is left as it was.
    virtual int Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer) = 0;
    virtual int Rename(const std::wstring& id, const std::wstring& newName) = 0;
    virtual int UpdateFile(const std::wstring& id, const std::wstring& localPath) = 0;
    virtual int UploadFile(const std::wstring& folderId, const std::wstring& localPath) = 0;
    virtual int Delete(const std::wstring& id) = 0;
    virtual int CreateFolder(const std::wstring& parentId, const std::wstring& name) = 0;

    void SetErrorText(const std::wstring& text) { errorText = text; }
    void GetErrorText(std::wstring& out) const { out = errorText; }
    void SetLastItem(CloudItem item) { lastItem = std::move(item); }
    void GetLastItem(CloudItem& out) const { out = lastItem; }

    std::wstring accessToken;
    std::wstring errorText;  // the last failure's text; a later success leaves it
    CloudItem lastItem;      // the entry of the last upload or folder creation that was answered

protected:
    // Providers are owned as their own classes, never deleted through this interface.
    ~ICloudDriveApi() = default;
    ICloudDriveApi(const ICloudDriveApi&) = default;
    ICloudDriveApi& operator=(const ICloudDriveApi&) = default;
};
