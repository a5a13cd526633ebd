#pragma once
// The service's diagnostics: printf-style lines to the debugger output (standard error with
// TARVEL_TRACE=1, which the unit sets, so they reach the journal).

void ServiceDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
