/*
 * Tests ping and tcping in layers. First, how each echo or connect attempt is counted into running
 * totals and turned into a row and a status line. Then how ClassifyConnect maps the connect,
 * select and SO_ERROR results to an outcome, and how typed host text becomes a SOCKADDR_INET and
 * its shown form. Last, real connects and the RunPing and RunTcping workers against loopback
 * sockets. The Loopback fixture owns Winsock and four bound sockets for the length of a test, and
 * tests that set StopFlags clear them again before returning.
 */
#include "probes/echo_reply.h"
#include "probes/ping.h"
#include "probes/ping_text.h"
#include "probes/tcp_connect.h"
#include "probes/tcping.h"
#include "probes/tcping_text.h"
#include "tests/unit/worker_reports.h"

#include "core/report.h"
#include "core/tools.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using Cells = std::vector<std::wstring>;

// Builds an answered echo directly, with the sender already as text, so row tests need not go
// through EchoFromReply.
EchoResult Answer(double ms, const wchar_t* from)
{
    EchoResult r;
    r.replied = true;
    r.outcome = EchoOutcome::Answered;
    r.rttMs = ms;
    r.fromAddr = from;
    return r;
}

// A default EchoResult is a loss: its row shows the timeout text, "-" for the time and "* * *" for
// the sender.
const EchoResult Lost{};

} // namespace

TEST(PingText, RowsAndStatusFollowTheRunningTotals)
{
    struct Step {
        EchoResult echo;
        Cells row;
        const wchar_t* status;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Error replies from 192.168.0.1 and 198.18.2.2, as they lie in memory.
    const EchoResult unreachable = EchoFromReply(11003, 0x0100A8C0, 3010.0);
    const EchoResult loop = EchoFromReply(11013, 0x020212C6, 4.0);
    const EchoResult odd = EchoFromReply(11010, 0x0100A8C0, 7.0);
    const Case cases[] = {
        {"first echo lost",
         {{Lost, {L"1", L"⏱ 超时", L"-", L"* * *", L"丢 1"},
           L"Ping 已发送 1 次 · 收到 0 次 · 丢包 1 次 · 丢包率 100% · 平均 -"}}},
        {"first echo answered",
         {{Answer(12.3, L"192.168.0.1"), {L"1", L"✅ 应答", L"12", L"192.168.0.1", L"丢 0 · 均 12 · 最好 12 · 最差 12"},
           L"Ping 已发送 1 次 · 收到 1 次 · 丢包 0 次 · 丢包率 0% · 平均 12 ms"}}},
        {"answered, lost, answered",
         {{Answer(10, L"198.18.3.2"), {L"1", L"✅ 应答", L"10", L"198.18.3.2", L"丢 0 · 均 10 · 最好 10 · 最差 10"},
           L"Ping 已发送 1 次 · 收到 1 次 · 丢包 0 次 · 丢包率 0% · 平均 10 ms"},
          {Lost, {L"2", L"⏱ 超时", L"-", L"* * *", L"丢 1 · 均 10 · 最好 10 · 最差 10"},
           L"Ping 已发送 2 次 · 收到 1 次 · 丢包 1 次 · 丢包率 50% · 平均 10 ms"},
          {Answer(30, L"198.18.3.2"), {L"3", L"✅ 应答", L"30", L"198.18.3.2", L"丢 1 · 均 20 · 最好 10 · 最差 30"},
           L"Ping 已发送 3 次 · 收到 2 次 · 丢包 1 次 · 丢包率 33% · 平均 20 ms"}}},
        {"only losses, then a worse answer and a better one",
         {{Lost, {L"1", L"⏱ 超时", L"-", L"* * *", L"丢 1"},
           L"Ping 已发送 1 次 · 收到 0 次 · 丢包 1 次 · 丢包率 100% · 平均 -"},
          {Lost, {L"2", L"⏱ 超时", L"-", L"* * *", L"丢 2"},
           L"Ping 已发送 2 次 · 收到 0 次 · 丢包 2 次 · 丢包率 100% · 平均 -"},
          {Lost, {L"3", L"⏱ 超时", L"-", L"* * *", L"丢 3"},
           L"Ping 已发送 3 次 · 收到 0 次 · 丢包 3 次 · 丢包率 100% · 平均 -"},
          {Answer(2999.6, L"198.18.3.2"), {L"4", L"✅ 应答", L"3000", L"198.18.3.2", L"丢 3 · 均 3000 · 最好 3000 · 最差 3000"},
           L"Ping 已发送 4 次 · 收到 1 次 · 丢包 3 次 · 丢包率 75% · 平均 3000 ms"},
          {Answer(0.4, L"198.18.3.2"), {L"5", L"✅ 应答", L"0", L"198.18.3.2", L"丢 3 · 均 1500 · 最好 0 · 最差 3000"},
           L"Ping 已发送 5 次 · 收到 2 次 · 丢包 3 次 · 丢包率 60% · 平均 1500 ms"}}},
        {"error replies are lost, named by their sender; a zero address leaves 来源 empty",
         {{unreachable, {L"1", L"❌ 不可达", L"-", L"192.168.0.1", L"丢 1"},
           L"Ping 已发送 1 次 · 收到 0 次 · 丢包 1 次 · 丢包率 100% · 平均 -"},
          {EchoFromReply(0, 0, 9.0), {L"2", L"✅ 应答", L"9", L"", L"丢 1 · 均 9 · 最好 9 · 最差 9"},
           L"Ping 已发送 2 次 · 收到 1 次 · 丢包 1 次 · 丢包率 50% · 平均 9 ms"},
          {loop, {L"3", L"❌ TTL 超时", L"-", L"198.18.2.2", L"丢 2 · 均 9 · 最好 9 · 最差 9"},
           L"Ping 已发送 3 次 · 收到 1 次 · 丢包 2 次 · 丢包率 66% · 平均 9 ms"},
          {odd, {L"4", L"❌ 错误 11010", L"-", L"192.168.0.1", L"丢 3 · 均 9 · 最好 9 · 最差 9"},
           L"Ping 已发送 4 次 · 收到 1 次 · 丢包 3 次 · 丢包率 75% · 平均 9 ms"}}},
    };
    for (const Case& c : cases) {
        PingTotals totals;
        for (const Step& s : c.steps) {
            // CountEcho runs first, so the row and status include this echo, and the row number is
            // the new sent count.
            CountEcho(totals, s.echo);
            EXPECT_EQ(PingRowCells(totals, s.echo), s.row) << c.name << " #" << totals.sent;
            EXPECT_EQ(PingStatusText(totals), s.status) << c.name << " #" << totals.sent;
        }
    }
}

// With connect under way (10035), select decides: a positive result reads SO_ERROR, zero is a
// timeout, and -1 is a select failure whatever SO_ERROR holds. Any other connect result ends the
// attempt without select: 0 is connected, 10061 is refused, 10060 is a timeout, and anything else
// shows as its number. timed is false only for timeouts and select failures, whose rows show no
// time.
TEST(TcpingText, ConnectSelectAndSocketErrorGiveTheOutcome)
{
    constexpr int UNDER_WAY = 10035; // WSAEWOULDBLOCK: select and SO_ERROR tell the end
    struct Case {
        int connectError;
        int selectResult;
        int socketError;
        bool connected;
        bool timed;
        const wchar_t* result;
    };
    const Case cases[] = {
        {UNDER_WAY, 1, 0, true, true, L"✅ 连上"},
        {UNDER_WAY, 2, 0, true, true, L"✅ 连上"},
        {UNDER_WAY, 1, 10061, false, true, L"⛔ 拒绝(机器在,端口关)"},
        {UNDER_WAY, 1, 10065, false, true, L"❌ 错误 10065"},
        {UNDER_WAY, 1, 10051, false, true, L"❌ 错误 10051"},
        // The system gave up on the SYN itself (no SYN retries): no answer, as when select's
        // wait runs out.
        {UNDER_WAY, 1, 10060, false, false, L"⏱ 超时(路断/被墙)"},
        {UNDER_WAY, 0, 0, false, false, L"⏱ 超时(路断/被墙)"},
        {UNDER_WAY, -1, 0, false, false, L"❌ select 失败"},
        {UNDER_WAY, -1, 10061, false, false, L"❌ select 失败"},
        // connect's own result ends the attempt; select was never asked.
        {0, 0, 0, true, true, L"✅ 连上"},
        {10061, 0, 0, false, true, L"⛔ 拒绝(机器在,端口关)"},
        {10051, 0, 0, false, true, L"❌ 错误 10051"},  // WSAENETUNREACH: no route
        {10049, -1, 0, false, true, L"❌ 错误 10049"}, // WSAEADDRNOTAVAIL: not a destination
        {10038, 0, 0, false, true, L"❌ 错误 10038"},  // WSAENOTSOCK: no socket could be made
        {10036, 1, 0, false, true, L"❌ 错误 10036"},  // WSAEINPROGRESS is not "under way"
        {10060, 0, 0, false, false, L"⏱ 超时(路断/被墙)"},
    };
    for (const Case& c : cases) {
        const ConnectOutcome o = ClassifyConnect(c.connectError, c.selectResult, c.socketError);
        const std::string what = std::to_string(c.connectError) + "/" + std::to_string(c.selectResult) +
                                 "/" + std::to_string(c.socketError);
        EXPECT_EQ(o.connected, c.connected) << what;
        EXPECT_EQ(o.timed, c.timed) << what;
        EXPECT_EQ(o.result, c.result) << what;
    }
}

// Only connected attempts enter the mean: 10 and 32 ms give 21. Refused and error attempts still
// show their own time in the row. Success and failure rates are each cut down on their own, so one
// connect in three shows 33% and 66%. The host and port are printed as given, so 70000 appears
// even though ResolveTcpTarget refuses it.
TEST(TcpingText, RowsAndStatusFollowTheRunningTotals)
{
    struct Step {
        int connectError;
        int selectResult;
        int socketError;
        double ms;
        Cells row;
        const wchar_t* status;
    };
    struct Case {
        const char* name;
        const wchar_t* shown;
        int port;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"port open", L"198.18.3.2", 22,
         {{10035, 1, 0, 0.6, {L"1", L"✅ 连上", L"1", L"198.18.3.2:22", L"成功率 100% · 均 1"},
           L"TCPing 已发送 1 次 · 连通 1 次 · 不通 0 次 · 不通率 0% · 平均 1 ms"}}},
        {"refused, then errors after select and from connect; their times never enter the mean",
         L"192.168.0.1", 3389,
         {{10035, 1, 10061, 2.2, {L"1", L"⛔ 拒绝(机器在,端口关)", L"2", L"192.168.0.1:3389", L"成功率 0% · 均 -"},
           L"TCPing 已发送 1 次 · 连通 0 次 · 不通 1 次 · 不通率 100% · 平均 -"},
          {10035, 1, 10065, 4.0, {L"2", L"❌ 错误 10065", L"4", L"192.168.0.1:3389", L"成功率 0% · 均 -"},
           L"TCPing 已发送 2 次 · 连通 0 次 · 不通 2 次 · 不通率 100% · 平均 -"},
          {10051, 0, 0, 0.3, {L"3", L"❌ 错误 10051", L"0", L"192.168.0.1:3389", L"成功率 0% · 均 -"},
           L"TCPing 已发送 3 次 · 连通 0 次 · 不通 3 次 · 不通率 100% · 平均 -"}}},
        {"one of three connects: both rates cut on their own", L"主机.例子", 8080,
         {{10035, 0, 0, 3000.2, {L"1", L"⏱ 超时(路断/被墙)", L"-", L"主机.例子:8080", L"成功率 0% · 均 -"},
           L"TCPing 已发送 1 次 · 连通 0 次 · 不通 1 次 · 不通率 100% · 平均 -"},
          {10035, 1, 0, 20.0, {L"2", L"✅ 连上", L"20", L"主机.例子:8080", L"成功率 50% · 均 20"},
           L"TCPing 已发送 2 次 · 连通 1 次 · 不通 1 次 · 不通率 50% · 平均 20 ms"},
          {10035, -1, 0, 0.1, {L"3", L"❌ select 失败", L"-", L"主机.例子:8080", L"成功率 33% · 均 20"},
           L"TCPing 已发送 3 次 · 连通 1 次 · 不通 2 次 · 不通率 66% · 平均 20 ms"}}},
        {"means of several connects", L"h", 70000,
         {{10035, 1, 0, 10.0, {L"1", L"✅ 连上", L"10", L"h:70000", L"成功率 100% · 均 10"},
           L"TCPing 已发送 1 次 · 连通 1 次 · 不通 0 次 · 不通率 0% · 平均 10 ms"},
          {10035, 1, 0, 32.0, {L"2", L"✅ 连上", L"32", L"h:70000", L"成功率 100% · 均 21"},
           L"TCPing 已发送 2 次 · 连通 2 次 · 不通 0 次 · 不通率 0% · 平均 21 ms"}}},
    };
    for (const Case& c : cases) {
        TcpingTotals totals;
        for (const Step& s : c.steps) {
            const ConnectOutcome o = ClassifyConnect(s.connectError, s.selectResult, s.socketError);
            // CountAttempt runs first, so the row number and rates include this attempt.
            CountAttempt(totals, o, s.ms);
            EXPECT_EQ(TcpingRowCells(totals, o, s.ms, c.shown, c.port), s.row) << c.name << " #" << totals.attempts;
            EXPECT_EQ(TcpingStatusText(totals), s.status) << c.name << " #" << totals.attempts;
        }
    }
}

namespace {

// Winsock for the duration of a test, and a listening loopback socket whose port is open;
// a second port, bound but not listening, is closed (refused). The same again on IPv6's ::1.
SOCKADDR_INET LoopbackAt(int port)
{
    // The zeroed union leaves every field other than family, port and address empty.
    SOCKADDR_INET a = {};
    a.Ipv4.sin_family = AF_INET;
    a.Ipv4.sin_port = htons(static_cast<u_short>(port));
    a.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Every address byte is zero except the last, which gives ::1 with scope id 0.
SOCKADDR_INET Loopback6At(int port)
{
    SOCKADDR_INET a = {};
    a.Ipv6.sin6_family = AF_INET6;
    a.Ipv6.sin6_port = htons(static_cast<u_short>(port));
    a.Ipv6.sin6_addr.s6_addr[15] = 1;
    return a;
}

struct Loopback {
    Loopback()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        // Each listener takes a port the system chooses. The unlistened socket keeps its port
        // bound with no listener, so a connect to it is refused.
        listener = Bound(AF_INET, openPort);
        listen(listener, 8);
        unlistened = Bound(AF_INET, closedPort);
        listener6 = Bound(AF_INET6, openPort6);
        listen(listener6, 8);
        unlistened6 = Bound(AF_INET6, closedPort6);
    }
    // Closes all four sockets before WSACleanup, pairing with the WSAStartup in the constructor.
    ~Loopback()
    {
        for (SOCKET s : {listener, unlistened, listener6, unlistened6}) closesocket(s);
        WSACleanup();
    }
    // The address is left with port 0, so bind lets the system pick a free port on the family's
    // loopback address, and getsockname reads the chosen port back.
    static SOCKET Bound(int family, int& port)
    {
        SOCKET s = socket(family, SOCK_STREAM, 0);
        SOCKADDR_INET a = {};
        a.si_family = static_cast<ADDRESS_FAMILY>(family);
        if (family == AF_INET)
            a.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            a.Ipv6.sin6_addr = in6addr_loopback;
        // size is an int because getsockname takes it in and out. It starts as the length of the
        // family's own address form.
        int size = family == AF_INET ? sizeof a.Ipv4 : sizeof a.Ipv6;
        bind(s, reinterpret_cast<sockaddr*>(&a), size);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(family == AF_INET ? a.Ipv4.sin_port : a.Ipv6.sin6_port);
        return s;
    }
    SOCKET listener = INVALID_SOCKET;
    SOCKET unlistened = INVALID_SOCKET;
    SOCKET listener6 = INVALID_SOCKET;
    SOCKET unlistened6 = INVALID_SOCKET;
    int openPort = 0;
    int closedPort = 0;
    int openPort6 = 0;
    int closedPort6 = 0;
};

} // namespace

// Ports outside 1 to 65535 are refused, and so is a zone on a global address. A zone on a
// link-local address lands in sin6_scope_id, and other IPv6 targets keep scope 0.
TEST(TcpConnect, ResolvesTheTypedTextOnceWithThePort)
{
    Loopback net;
    struct Case {
        const wchar_t* host;
        int port;
        bool resolves;
        bool ipv6;
    };
    const Case cases[] = {
        {L"127.0.0.1", 3389, true, false},
        {L"127.0.0.1", 1, true, false},
        {L"localhost", 65535, true, false}, // a name with an IPv4 address keeps to it
        {L"::1", 3389, true, true},
        {L"[0:0::1]", 80, true, true},
        {L"fe80::1%7", 22, true, true},
        {L"2001:db8::1%7", 22, false, false}, // a zone on a global address
        {L"::1", 65536, false, false},        // ports that the field cannot carry
        {L"127.0.0.1", 70000, false, false},
        {L"127.0.0.1", 0, false, false},
    };
    for (const Case& c : cases) {
        SOCKADDR_INET target = {};
        EXPECT_EQ(ResolveTcpTarget(c.host, c.port, target), c.resolves) << c.port;
        if (!c.resolves) continue;
        if (!c.ipv6) {
            EXPECT_EQ(target.si_family, AF_INET);
            EXPECT_EQ(ntohs(target.Ipv4.sin_port), c.port);
            EXPECT_EQ(ntohl(target.Ipv4.sin_addr.s_addr), INADDR_LOOPBACK);
            continue;
        }
        EXPECT_EQ(target.si_family, AF_INET6);
        EXPECT_EQ(ntohs(target.Ipv6.sin6_port), c.port);
        const unsigned char* b = target.Ipv6.sin6_addr.s6_addr;
        // Only the fe80 case here carries a zone, so the expected scope id is 7 for it and 0 for
        // the rest.
        const bool linkLocal = b[0] == 0xFE && b[1] == 0x80;
        EXPECT_EQ(b[15], 1);
        EXPECT_EQ(target.Ipv6.sin6_scope_id, linkLocal ? 7u : 0u);
    }
}

// IPv6 literals are shown in canonical form inside brackets, zone included, so a ":port" can
// follow. IPv4 text, names, and text that does not parse as an address are shown as typed.
TEST(TcpConnect, ShownTargetPutsIPv6InBracketsInItsCanonicalText)
{
    struct Case {
        const wchar_t* typed;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {L"2001:DB8:0:0:0:0:0:1", L"[2001:db8::1]"},
        {L"[fd00:18:3::2]", L"[fd00:18:3::2]"},
        {L"fe80::0:1%3", L"[fe80::1%3]"},
        {L"::ffff:C612:0302", L"[::ffff:198.18.3.2]"},
        {L"198.18.3.2", L"198.18.3.2"},
        {L"target.zd.test", L"target.zd.test"},
        {L"2001:db8::1%3", L"2001:db8::1%3"}, // not an address: as typed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TcpingShownTarget(c.typed), c.shown);
        TcpingTotals totals;
        // A plain connect outcome supplies a row whose cell 3 must be the shown target followed by
        // ":443".
        const ConnectOutcome o = ClassifyConnect(0, 0, 0);
        CountAttempt(totals, o, 5.0);
        EXPECT_EQ(TcpingRowCells(totals, o, 5.0, TcpingShownTarget(c.typed), 443)[3],
                  std::wstring(c.shown) + L":443");
    }
}

// The waited cases must see connect under way (10035) and a positive select. The broadcast case
// must fail inside connect with a nonzero code other than 10035 and a zero select result, and it
// still counts as timed. Every attempt must take under 1000 ms.
TEST(TcpConnect, OpenClosedAndImpossibleLoopbackTargets)
{
    Loopback net;
    struct Case {
        const wchar_t* host;
        int port;
        bool waited; // select was asked
        const wchar_t* result;
    };
    const Case cases[] = {
        {L"127.0.0.1", net.openPort, true, L"✅ 连上"},
        {L"127.0.0.1", net.closedPort, true, L"⛔ 拒绝(机器在,端口关)"},
        {L"::1", net.openPort6, true, L"✅ 连上"},
        {L"::1", net.closedPort6, true, L"⛔ 拒绝(机器在,端口关)"},
        // Loopback's broadcast address cannot be connected to: connect fails at once, and that
        // failure is the attempt's end, never a wait on select that nothing would end.
        {L"127.255.255.255", net.openPort, false, nullptr},
    };
    for (const Case& c : cases) {
        SOCKADDR_INET target = {};
        ASSERT_TRUE(ResolveTcpTarget(c.host, c.port, target));
        const ConnectAttempt a = TryConnect(target, 3);
        const ConnectOutcome o = ClassifyConnect(a.connectError, a.selectResult, a.socketError);
        if (c.waited) {
            EXPECT_EQ(a.connectError, 10035) << c.port;
            EXPECT_GT(a.selectResult, 0) << c.port;
            EXPECT_EQ(o.result, c.result) << a.socketError;
        } else {
            EXPECT_NE(a.connectError, 10035);
            EXPECT_NE(a.connectError, 0);
            EXPECT_EQ(a.selectResult, 0);
            EXPECT_EQ(o.result, L"❌ 错误 " + std::to_wstring(a.connectError));
            EXPECT_TRUE(o.timed);
        }
        EXPECT_GE(a.ms, 0.0);
        EXPECT_LT(a.ms, 1000.0);
    }
}

// The workers end-to-end on loopback: what they post, in which order, and how quickly a stop
// during the pause ends them.
TEST(Workers, PostRowThenStatusAndStopWithinAPauseStep)
{
    Loopback net;
    const std::wstring openShown = L"127.0.0.1";
    // statusStart is only a prefix where a mean follows, because the time varies. Refused cases
    // carry the whole line, ending in "-".
    struct Case {
        const char* name;
        int tool;
        std::function<void()> run;
        std::wstring result;
        std::wstring source;
        std::wstring statusStart;
    };
    const Case cases[] = {
        {"ping", TOOL_PING, [] { RunPing(TOOL_PING, htonl(INADDR_LOOPBACK)); }, L"✅ 应答", L"127.0.0.1",
         L"Ping 已发送 1 次 · 收到 1 次 · 丢包 0 次 · 丢包率 0% · 平均 "},
        {"tcping open", TOOL_TCPING,
         [&] { RunTcping(TOOL_TCPING, LoopbackAt(net.openPort), L"本机", net.openPort); }, L"✅ 连上",
         L"本机:" + std::to_wstring(net.openPort), L"TCPing 已发送 1 次 · 连通 1 次 · 不通 0 次 · 不通率 0% · 平均 "},
        {"tcping closed", TOOL_TCPING,
         [&] { RunTcping(TOOL_TCPING, LoopbackAt(net.closedPort), L"127.0.0.1", net.closedPort); },
         L"⛔ 拒绝(机器在,端口关)", L"127.0.0.1:" + std::to_wstring(net.closedPort),
         L"TCPing 已发送 1 次 · 连通 0 次 · 不通 1 次 · 不通率 100% · 平均 -"},
        {"tcping open over IPv6", TOOL_TCPING,
         [&] { RunTcping(TOOL_TCPING, Loopback6At(net.openPort6), L"[::1]", net.openPort6); }, L"✅ 连上",
         L"[::1]:" + std::to_wstring(net.openPort6),
         L"TCPing 已发送 1 次 · 连通 1 次 · 不通 0 次 · 不通率 0% · 平均 "},
        {"tcping closed over IPv6", TOOL_TCPING,
         [&] { RunTcping(TOOL_TCPING, Loopback6At(net.closedPort6), L"[::1]", net.closedPort6); },
         L"⛔ 拒绝(机器在,端口关)", L"[::1]:" + std::to_wstring(net.closedPort6),
         L"TCPing 已发送 1 次 · 连通 0 次 · 不通 1 次 · 不通率 100% · 平均 -"},
    };
    for (const Case& c : cases) {
        StopFlags[c.tool] = false;
        double stopAt = 0;
        // Stop as soon as the first status line arrives: the worker is then in its pause.
        const std::vector<PostedReport> reports = CollectReports(c.run, [&](const PostedReport& r) {
            // Only the first status line sets the stop; rows and anything after it are ignored.
            // stopAt records when the stop was set.
            if (r.row || stopAt > 0) return;
            stopAt = NowMs();
            StopFlags[c.tool] = true;
        });
        // Time from setting the stop until CollectReports returned.
        const double stopMs = NowMs() - stopAt;
        StopFlags[c.tool] = false;

        ASSERT_EQ(reports.size(), 2u) << c.name << ": a row, its status, nothing after the stop";
        const PostedReport& row = reports[0];
        const PostedReport& status = reports[1];
        EXPECT_TRUE(row.row) << c.name;
        EXPECT_EQ(row.tool, c.tool);
        // Ping and tcping rows append, where MTR rows are keyed.
        EXPECT_EQ(row.rowNumber, ROW_APPEND);
        const Cells cells = SplitCells(row.text);
        ASSERT_EQ(cells.size(), 5u) << c.name;
        EXPECT_EQ(cells[0], L"1");
        EXPECT_EQ(cells[1], c.result);
        EXPECT_EQ(cells[3], c.source);
        EXPECT_FALSE(status.row) << c.name;
        EXPECT_EQ(status.tool, c.tool);
        // rfind from position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(status.text.rfind(c.statusStart, 0), 0u) << c.name;
        // The first pause step is 100 ms; Wine adds its own scheduling slack.
        EXPECT_LT(stopMs, 500.0) << c.name;
    }
}

TEST(Workers, EarlyStopPostsNothing)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"ping stopped before its first echo", [] { RunPing(TOOL_PING, htonl(INADDR_LOOPBACK)); }},
        {"tcping stopped before its first attempt",
         [] { RunTcping(TOOL_TCPING, LoopbackAt(1), L"x", 1); }},
    };
    // Winsock is started here because this test has no Loopback fixture.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // Both flags are set before either run and cleared after, so later tests start unstopped.
    StopFlags[TOOL_PING] = true;
    StopFlags[TOOL_TCPING] = true;
    // Each run ends by itself.
    for (const Case& c : cases) EXPECT_TRUE(CollectReports(c.run).empty()) << c.name;
    StopFlags[TOOL_PING] = false;
    StopFlags[TOOL_TCPING] = false;
    WSACleanup();
}
