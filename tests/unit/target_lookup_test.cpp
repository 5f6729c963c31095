// The lookup that Ping, TCPing and MTR make on their worker: what it yields and what it tells
// the window.
#include "app/target_lookup.h"
#include "tests/unit/worker_reports.h"

#include "core/tools.h"

#include <winsock2.h>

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
    };
    const Case cases[] = {
        {"ping, a dotted address", TOOL_PING, L"127.0.0.1", 0, false, true, false},
        {"tcping takes the port", TOOL_TCPING, L"127.0.0.1", 3389, false, true, false},
        {"mtr, localhost", TOOL_MTR, L"localhost", 0, false, true, false},
        // IPv6 only: no address for these tools, and no name server is asked.
        {"ping, no IPv4 address", TOOL_PING, L"::1", 0, false, false, true},
        {"tcping, no IPv4 address", TOOL_TCPING, L"::1", 3389, false, false, true},
        {"mtr, no IPv4 address", TOOL_MTR, L"::1", 0, false, false, true},
        // Stopped while the lookup ran: the stop ends the tool, no box.
        {"ping, stopped", TOOL_PING, L"::1", 0, true, false, false},
        {"tcping, stopped", TOOL_TCPING, L"::1", 3389, true, false, false},
    };
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    for (const Case& c : cases) {
        StopFlags[c.tool] = c.stopped;
        sockaddr_in target{};
        bool found = false;
        const std::vector<PostedReport> reports =
            CollectReports([&] { found = LookUpToolTarget(c.tool, c.text, c.port, target); });
        StopFlags[c.tool] = false;
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(target.sin_family, AF_INET) << c.name;
            EXPECT_EQ(ntohl(target.sin_addr.s_addr), INADDR_LOOPBACK) << c.name;
            EXPECT_EQ(ntohs(target.sin_port), c.port) << c.name;
        }
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name;
        if (c.reported) {
            EXPECT_TRUE(reports[0].lookupFailed) << c.name;
            EXPECT_EQ(reports[0].tool, c.tool) << c.name;
        }
    }
    WSACleanup();
}

TEST(ToolLookup, StatusLineOnlyForANameToLookUp)
{
    EXPECT_EQ(LookupStatusText(TOOL_PING, L"target.zd.test"), L"Ping 域名解析中… target.zd.test");
    EXPECT_EQ(LookupStatusText(TOOL_MTR, L"名字.test"), L"MTR 域名解析中… 名字.test");
    EXPECT_EQ(LookupStatusText(TOOL_TCPING, L"198.18.3.2"), L"");
    // Blanks make it a name, as the lookup itself sees it.
    EXPECT_EQ(LookupStatusText(TOOL_PING, L" 1.2.3.4"), L"Ping 域名解析中…  1.2.3.4");
}
