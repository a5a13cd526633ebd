#pragma once
// "With a context, else by path", for callbacks that act on the backing path of an open (listing,
// attributes, security, streams) rather than on its handle.
//
// A context's backing path is fixed when the open is made. When the object, or a folder above it,
// is renamed through another open, the handle still follows the object but the path does not,
// while the host passes the object's new drive path. When that path leads somewhere else than the
// context says, and there finds the very object the handle holds, the context is brought up to
// date; otherwise the context's path stands.

#include "drive/callbacks/CallbackCommon.h"

CallbackTarget ResolveOpenTarget(LPCWSTR path, PDOKAN_FILE_INFO info, bool isFile);
