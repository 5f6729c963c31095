// The lookup that Ping, TCPing and MTR make on their worker: what it yields and what it tells
// the window.
#include "app/target_lookup.h"
#include "tests/unit/worker_reports.h"

#include "core/tools.h"

#include <winsock2.h>
#include <ws2ipdef.h>

#include <cstring>

#include <gtest/gtest.h>

TEST(ToolLookup, ResolvesOnTheWorkerAndReportsOnlyAnUnstoppedFailure)
{
    struct Case {
        const char* name;
        int tool;
        const wchar_t* text;
        int port;
        bool stopped;
        bool found;
        bool reported; // WM_APP_LOOKUP_FAILED posted for the tool
        bool onlyIPv6; // ... saying the name has only IPv6 addresses
        int family;    // of the address found
    };
    const Case cases[] = {
        {"ping, a dotted address", TOOL_PING, L"127.0.0.1", 0, false, true, false, false, AF_INET},
        {"tcping takes the port", TOOL_TCPING, L"127.0.0.1", 3389, false, true, false, false, AF_INET},
        {"mtr, localhost", TOOL_MTR, L"localhost", 0, false, true, false, false, AF_INET},
        {"tcping over IPv6", TOOL_TCPING, L"[0::1]", 3389, false, true, false, false, AF_INET6},
        // IPv6 only: no address for these tools, and no name server is asked.
        {"ping, no IPv4 address", TOOL_PING, L"::1", 0, false, false, true, true, 0},
        {"mtr, no IPv4 address", TOOL_MTR, L"::1", 0, false, false, true, true, 0},
        // Text the program refuses, and a port the field cannot carry.
        {"tcping, a zone on a global address", TOOL_TCPING, L"2001:db8::1%3", 3389, false, false,
         true, false, 0},
        {"tcping, port 65536", TOOL_TCPING, L"::1", 65536, false, false, true, false, 0},
        {"ping, not an address", TOOL_PING, L"1.2.3.4:80", 0, false, false, true, false, 0},
        // Stopped while the lookup ran: the stop ends the tool, no box.
        {"ping, stopped", TOOL_PING, L"::1", 0, true, false, false, false, 0},
        {"tcping, stopped", TOOL_TCPING, L"2001:db8::1%3", 3389, true, false, false, false, 0},
    };
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    for (const Case& c : cases) {
        StopFlags[c.tool] = c.stopped;
        SOCKADDR_INET target{};
        bool found = false;
        const std::vector<PostedReport> reports =
            CollectReports([&] { found = LookUpToolTarget(c.tool, c.text, c.port, target); });
        StopFlags[c.tool] = false;
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found && c.family == AF_INET) {
            EXPECT_EQ(target.Ipv4.sin_family, AF_INET) << c.name;
            EXPECT_EQ(ntohl(target.Ipv4.sin_addr.s_addr), INADDR_LOOPBACK) << c.name;
            EXPECT_EQ(ntohs(target.Ipv4.sin_port), c.port) << c.name;
        }
        if (c.found && c.family == AF_INET6) {
            unsigned char loopback[16] = {};
            loopback[15] = 1;
            EXPECT_EQ(target.Ipv6.sin6_family, AF_INET6) << c.name;
            EXPECT_EQ(std::memcmp(&target.Ipv6.sin6_addr, loopback, sizeof loopback), 0) << c.name;
            EXPECT_EQ(ntohs(target.Ipv6.sin6_port), c.port) << c.name;
        }
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
        if (c.reported) {
            EXPECT_TRUE(reports[0].lookupFailed) << c.name;
            EXPECT_EQ(reports[0].tool, c.tool) << c.name;
            EXPECT_EQ(reports[0].onlyIPv6, c.onlyIPv6) << c.name;
        }
    }
    WSACleanup();
}

TEST(ToolLookup, StatusLineOnlyForANameToLookUp)
{
    EXPECT_EQ(LookupStatusText(TOOL_PING, L"target.zd.test"), L"Ping 域名解析中… target.zd.test");
    EXPECT_EQ(LookupStatusText(TOOL_MTR, L"名字.test"), L"MTR 域名解析中… 名字.test");
    EXPECT_EQ(LookupStatusText(TOOL_TCPING, L"198.18.3.2"), L"");
    EXPECT_EQ(LookupStatusText(TOOL_TCPING, L"[fd00:18:3::2]"), L"");
    // Blanks make it a name, as the lookup itself sees it.
    EXPECT_EQ(LookupStatusText(TOOL_PING, L" 1.2.3.4"), L"Ping 域名解析中…  1.2.3.4");
}
