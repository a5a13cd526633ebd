#pragma once
// The local access-log database: one SQLite file, "_ZQPARecord.db" in the agent's data folder, with the
// single table accessLog. Records wait there until they are posted to the server, are then marked
// uploaded and later deleted.
//
// Every function opens its own short-lived connection and returns 0 on success or the SQLite result
// code of the failure (extended codes: 1555 for a time that is already stored, 14 for a file that
// cannot be opened, 26 for a file that is not a database, 5 for a lock that did not clear in time).
// None of them throws an SQLite error.

#include <memory>
#include <string>
#include <vector>

#include "platform/win/Win32Types.h"

// The file name of the database inside the agent's data folder.
inline constexpr const char* kAccessLogDbFileName = "_ZQPARecord.db";

// The values of the action column.
namespace AccessLogAction {
constexpr int Read = 1;
constexpr int Write = 2;
constexpr int Create = 3;
constexpr int Delete = 4;
constexpr int Rename = 5;
} // namespace AccessLogAction

// Checks the database at path and makes it usable: a missing file is created with the table, a file
// without the table gets it, a table with other columns is replaced (its records are lost). With reset
// the file is deleted and created anew. A file that is not a database gives 26 and is left alone; the
// caller answers that with a reset.
int InitAccessLogDb(const std::string& path, bool reset);

// Stores one record (isUpload 0). Null fileReName or processName store empty text.
int InsertAccessLog(const std::string& path, LPCWSTR fileName, LPCWSTR fileReName, LPCWSTR filePath,
                    int action, LONGLONG accessTime, bool isFile, LPCWSTR processName);

// Replaces times with the times of the records that are (uploaded) or are not yet uploaded. On a
// failure the list keeps the times read before it.
int GetAccessLogTimes(const std::string& path, bool uploaded, std::vector<LONGLONG>& times);

// Reads the record stored at accessTime: 0 when found, 1 when there is none (outputs left untouched).
int GetAccessLogRecord(const std::string& path, LONGLONG accessTime, std::wstring& fileName,
                       std::wstring& fileReName, std::wstring& filePath, int& action, int& isFile);

// Marks the record at accessTime uploaded; a time that matches no record is not an error.
int SetAccessLogUploaded(const std::string& path, LONGLONG accessTime);

// Deletes the record at accessTime; a time that matches no record is not an error.
int DeleteAccessLog(const std::string& path, LONGLONG accessTime);

// Many inserts over one connection and one prepared statement, optionally inside one transaction, for a
// writer that stores records in batches: one commit per batch instead of one per record. Each record
// is still its own row, and a refused record (1555 and the like) leaves the transaction usable.
class AccessLogInserter {
public:
    // Opens the database for writing; OpenResult tells whether that worked. Never throws.
    explicit AccessLogInserter(const std::string& path);
    ~AccessLogInserter();
    AccessLogInserter(const AccessLogInserter&) = delete;
    AccessLogInserter& operator=(const AccessLogInserter&) = delete;

    int OpenResult() const { return openResult; }
    // "BEGIN IMMEDIATE": takes the write lock now (waiting for it like any write) so that the commit
    // cannot be refused for a lock that another writer took meanwhile.
    int Begin();
    // As InsertAccessLog, on this connection. A 1555 is returned without being printed: the caller is
    // expected to retry it with another time.
    int Insert(LPCWSTR fileName, LPCWSTR fileReName, LPCWSTR filePath, int action, LONGLONG accessTime,
               bool isFile, LPCWSTR processName);
    int Commit();
    // The latest time stored (in this connection's view); LLONG_MIN for an empty table.
    int LatestTime(LONGLONG& latest);
    // Undoes an open transaction; nothing happens without one.
    int Rollback();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    int openResult = 0;
};
