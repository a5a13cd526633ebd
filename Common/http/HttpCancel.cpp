/*
 * Keeps one current-flag pointer per thread; each scope saves the previous pointer and restores it
 * on destruction, so scopes nest.
 */
#include "Common/http/HttpCancel.h"

namespace {
thread_local const HttpCancelFlag* currentFlag = nullptr;
}

HttpCancelScope::HttpCancelScope(const HttpCancelFlag* flag) : previous_(currentFlag) { currentFlag = flag; }

HttpCancelScope::~HttpCancelScope() { currentFlag = previous_; }

const HttpCancelFlag* CurrentHttpCancelFlag() { return currentFlag; }
