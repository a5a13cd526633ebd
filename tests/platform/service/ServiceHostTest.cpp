/*
 * Checks that GetUserNameA reports SYSTEM for root and the login name for anyone else, and that
 * the service-control calls refuse a null handle or a null table.
 */
#include "platform/service/ServiceHost.h"

#include "platform/win/Win32Error.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(ServiceHost, UserNameIsSystemForRootElseTheLoginName)
{
    char name[32] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &size));
    std::string expected = geteuid() == 0 ? "SYSTEM" : getpwuid(geteuid())->pw_name;
    EXPECT_EQ(name, expected);
    // On success size counts the terminating zero, e.g. 7 for SYSTEM.
    EXPECT_EQ(size, expected.size() + 1);

    char tiny[2] = {};
    size = sizeof tiny;
    // Too small a buffer fails but still reports the size that is needed.
    EXPECT_FALSE(GetUserNameA(tiny, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, expected.size() + 1);
}

TEST(ServiceHost, StatusNeedsTheRegisteredHandle)
{
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(SetServiceStatus(nullptr, &status));
    EXPECT_EQ(RegisterServiceCtrlHandlerW(L"Kestrand", nullptr), nullptr);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
