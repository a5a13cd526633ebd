#pragma once
// The agent's side of the service pipe: the agent never writes the machine's registry, its local
// folder's desktop.ini or its error logs itself; it asks the service Kestrand, one request per
// connection, and gets the service's PipeResult back (Common/pipeclient/PipeMessage.h).
//
// Every request function tries up to three times, 500 ms apart, and returns
// PipeResultUnreachable (4) when no try brought a whole reply. A request that does not fit the
// message, or a registry key or value name holding "|", is not sent: the call traces the refusal
// and returns PipeResultRefused (6). Any thread may call these functions; they share no state.

#include "Common/pipeclient/PipeMessage.h"

// Sends the 1032-byte message and reads the reply into the same buffer. Non-zero when a whole
// reply of 1032 bytes was read; otherwise 0 and the buffer keeps the request.
int SendPipeMessage(unsigned char* message);

// Registry values below the machine key: "key|name|0|text" (string) and "key|name|1|value" (DWORD,
// decimal, negative values with a minus sign). Narrow texts are in the ANSI code page (UTF-8).
int KRD_RegWriteStringA(const char* key, const char* valueName, const char* text);
int KRD_RegWriteValueA(const char* key, const char* valueName, int value);

// Creates or replaces the file with the data; path and data together at most 1020 bytes, the path
// counted in UTF-16 bytes.
int KRD_FileWriteData(const wchar_t* path, const unsigned char* data, unsigned short length);

// Appends one time-stamped line to a UTF-16LE text file; path and text together at most 1020
// UTF-16 bytes.
int KRD_FileAppendStringW(const wchar_t* path, const wchar_t* text);

// Creates the folder (an existing folder counts as done); the path at most 1022 UTF-16 bytes.
int KRD_CreateFolder(const wchar_t* path);

// Asks the service to clean error logs older than 30 days, now and every 24 hours.
int KRD_CleanErrorLog();
