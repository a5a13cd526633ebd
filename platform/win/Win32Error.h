#pragma once
// The one map from errno values to Win32 error codes, and the per-thread "last error" that the
// Win32-shaped functions of the platform layer set, as Windows's GetLastError would report it.

#include "platform/win/Win32Types.h"

// errno → Win32 error. Unknown values map to ERROR_GEN_FAILURE, never to ERROR_SUCCESS, so a
// failure can never read as success.
DWORD Win32ErrorFromErrno(int err);

// The calling thread's last Win32 error.
DWORD GetLastError();
void SetLastError(DWORD error);
// Sets the calling thread's last error from errno and returns it.
DWORD SetLastErrorFromErrno(int err);
