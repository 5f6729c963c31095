/*
 * Tests the ICMP echo layer. EchoFromReply and EchoOutcomeOf turn an IcmpSendEcho status and
 * sender into an EchoResult. CountEcho, PingRowCells and PingStatusText turn that result into
 * Ping's row and status line, and CountBatchEcho turns it into the batch sweep's count. SendEcho
 * sends a blocking echo through an ICMP handle, while StartEcho queues one whose result reaches a
 * callback only during an alertable wait of the sending thread. The loopback tests need a working
 * network stack, and the packet test also needs the rights to open a raw socket.
 */
#include "probes/batch_text.h"
#include "probes/echo.h"
#include "probes/echo_reply.h"
#include "probes/ping_text.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// An address as IcmpSendEcho reports it: network order, first octet in the lowest byte.
unsigned long InMemoryOrder(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    return static_cast<unsigned long>(a) | static_cast<unsigned long>(b) << 8 |
           static_cast<unsigned long>(c) << 16 | static_cast<unsigned long>(d) << 24;
}

} // namespace

TEST(EchoReply, AddressAndTimeOfAnyReply)
{
    struct Case {
        unsigned long status;
        unsigned long address;
        const wchar_t* from;
    };
    // Every status, success or error, counts as a reply that carries its sender. An address of 0
    // gives an empty text rather than a dotted zero address.
    const Case cases[] = {
        {0, InMemoryOrder(192, 168, 0, 1), L"192.168.0.1"},
        {11013, InMemoryOrder(198, 18, 1, 1), L"198.18.1.1"},
        // Error replies carry their sender too: Ping shows it, MTR takes it as the hop.
        {11002, InMemoryOrder(255, 255, 255, 255), L"255.255.255.255"},
        {11010, InMemoryOrder(1, 2, 3, 4), L"1.2.3.4"},
        {0, 0, L""},
    };
    for (const Case& c : cases) {
        // The 12.34 ms passes through unchanged; rounding happens only when the time is formatted.
        const EchoResult r = EchoFromReply(c.status, c.address, 12.34);
        EXPECT_TRUE(r.replied) << c.status;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.outcome, EchoOutcomeOf(c.status)) << c.status;
        EXPECT_DOUBLE_EQ(r.rttMs, 12.34);
        EXPECT_EQ(r.fromAddr, c.from);
    }
}

// Every IP_* status the platform defines: its outcome, the Ping row it gives and whether Ping
// and the batch sweep count it as an answer. Only an echo reply from the destination is one.
TEST(EchoReply, EveryStatusGivesOneOutcomeRowAndCount)
{
    using O = EchoOutcome;
    struct Case {
        const char* name;
        unsigned long status;
        EchoOutcome outcome;
        const wchar_t* result; // Ping's 结果 cell
    };
// Expands to the status's spelling and its value, so a failure message names the constant.
#define STATUS(name) #name, name
    const Case cases[] = {
        {STATUS(IP_SUCCESS), O::Answered, L"✅ 应答"},
        {STATUS(IP_BUF_TOO_SMALL), O::Error, L"❌ 错误 11001"},
        {STATUS(IP_DEST_NET_UNREACHABLE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_DEST_HOST_UNREACHABLE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_DEST_PROT_UNREACHABLE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_DEST_PORT_UNREACHABLE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_NO_RESOURCES), O::Error, L"❌ 错误 11006"},
        {STATUS(IP_BAD_OPTION), O::Error, L"❌ 错误 11007"},
        {STATUS(IP_HW_ERROR), O::Error, L"❌ 错误 11008"},
        {STATUS(IP_PACKET_TOO_BIG), O::Error, L"❌ 错误 11009"},
        {STATUS(IP_REQ_TIMED_OUT), O::Error, L"❌ 错误 11010"},
        {STATUS(IP_BAD_REQ), O::Error, L"❌ 错误 11011"},
        {STATUS(IP_BAD_ROUTE), O::Error, L"❌ 错误 11012"},
        {STATUS(IP_TTL_EXPIRED_TRANSIT), O::TtlExpired, L"❌ TTL 超时"},
        {STATUS(IP_TTL_EXPIRED_REASSEM), O::Error, L"❌ 错误 11014"},
        {STATUS(IP_PARAM_PROBLEM), O::Error, L"❌ 错误 11015"},
        {STATUS(IP_SOURCE_QUENCH), O::Error, L"❌ 错误 11016"},
        {STATUS(IP_OPTION_TOO_BIG), O::Error, L"❌ 错误 11017"},
        {STATUS(IP_BAD_DESTINATION), O::Unreachable, L"❌ 不可达"},
        // The IPv6 names of the same numbers, and the IPv6-only statuses.
        {STATUS(IP_DEST_NO_ROUTE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_DEST_ADDR_UNREACHABLE), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_DEST_PROHIBITED), O::Unreachable, L"❌ 不可达"},
        {STATUS(IP_HOP_LIMIT_EXCEEDED), O::TtlExpired, L"❌ TTL 超时"},
        {STATUS(IP_REASSEMBLY_TIME_EXCEEDED), O::Error, L"❌ 错误 11014"},
        {STATUS(IP_PARAMETER_PROBLEM), O::Error, L"❌ 错误 11015"},
        {STATUS(IP_DEST_UNREACHABLE), O::Error, L"❌ 错误 11040"},
        {STATUS(IP_TIME_EXCEEDED), O::TtlExpired, L"❌ TTL 超时"},
        {STATUS(IP_BAD_HEADER), O::Error, L"❌ 错误 11042"},
        {STATUS(IP_UNRECOGNIZED_NEXT_HEADER), O::Error, L"❌ 错误 11043"},
        {STATUS(IP_ICMP_ERROR), O::Error, L"❌ 错误 11044"},
        {STATUS(IP_DEST_SCOPE_MISMATCH), O::Error, L"❌ 错误 11045"},
        // Statuses of the stack itself.
        {STATUS(IP_ADDR_DELETED), O::Error, L"❌ 错误 11019"},
        {STATUS(IP_SPEC_MTU_CHANGE), O::Error, L"❌ 错误 11020"},
        {STATUS(IP_MTU_CHANGE), O::Error, L"❌ 错误 11021"},
        {STATUS(IP_UNLOAD), O::Error, L"❌ 错误 11022"},
        {STATUS(IP_ADDR_ADDED), O::Error, L"❌ 错误 11023"},
        {STATUS(IP_MEDIA_CONNECT), O::Error, L"❌ 错误 11024"},
        {STATUS(IP_MEDIA_DISCONNECT), O::Error, L"❌ 错误 11025"},
        {STATUS(IP_BIND_ADAPTER), O::Error, L"❌ 错误 11026"},
        {STATUS(IP_UNBIND_ADAPTER), O::Error, L"❌ 错误 11027"},
        {STATUS(IP_DEVICE_DOES_NOT_EXIST), O::Error, L"❌ 错误 11028"},
        {STATUS(IP_DUPLICATE_ADDRESS), O::Error, L"❌ 错误 11029"},
        {STATUS(IP_INTERFACE_METRIC_CHANGE), O::Error, L"❌ 错误 11030"},
        {STATUS(IP_RECONFIG_SECFLTR), O::Error, L"❌ 错误 11031"},
        {STATUS(IP_NEGOTIATING_IPSEC), O::Error, L"❌ 错误 11032"},
        {STATUS(IP_INTERFACE_WOL_CAPABILITY_CHANGE), O::Error, L"❌ 错误 11033"},
        {STATUS(IP_DUPLICATE_IPADD), O::Error, L"❌ 错误 11034"},
        {"IP_NO_FURTHER_SENDS", 11035, O::Error, L"❌ 错误 11035"}, // not in every SDK
        {STATUS(IP_GENERAL_FAILURE), O::Error, L"❌ 错误 11050"},
        {STATUS(IP_PENDING), O::Error, L"❌ 错误 11255"},
        // Numbers no header names.
        {"11000", 11000, O::Error, L"❌ 错误 11000"},
        {"1", 1, O::Error, L"❌ 错误 1"},
    };
#undef STATUS
    // One router address serves every case, and the address cell shows it whatever the status.
    const unsigned long router = InMemoryOrder(198, 18, 2, 2);
    for (const Case& c : cases) {
        EXPECT_EQ(EchoOutcomeOf(c.status), c.outcome) << c.name;
        const EchoResult echo = EchoFromReply(c.status, router, 7.4);
        // With one echo of 7.4 ms, an answer rounds to 7 and gives a mean, best and worst of 7.
        // Any other status counts as one loss: 100%, a dash for the time, and only the loss count
        // in the summary.
        const bool answer = c.outcome == EchoOutcome::Answered;

        PingTotals totals;
        CountEcho(totals, echo);
        EXPECT_EQ(totals.received, answer ? 1 : 0) << c.name;
        // The cells are the sequence number, the result text, the time, the sender and the running
        // summary.
        const std::vector<std::wstring> row = PingRowCells(totals, echo);
        const std::vector<std::wstring> expected = {
            L"1", c.result, answer ? L"7" : L"-", L"198.18.2.2",
            answer ? L"丢 0 · 均 7 · 最好 7 · 最差 7" : L"丢 1"};
        EXPECT_EQ(row, expected) << c.name;
        EXPECT_EQ(PingStatusText(totals),
                  answer ? L"Ping 已发送 1 次 · 收到 1 次 · 丢包 0 次 · 丢包率 0% · 平均 7 ms"
                         : L"Ping 已发送 1 次 · 收到 0 次 · 丢包 1 次 · 丢包率 100% · 平均 -")
            << c.name;

        // The batch counter returns whether the echo counted as received, and it applies the same
        // rule as Ping.
        BatchStat stat;
        EXPECT_EQ(CountBatchEcho(stat, echo), answer) << c.name;
        EXPECT_EQ(stat.received, answer ? 1 : 0) << c.name;
    }
}

TEST(FormatMs, WholeMillisecondsAsPrintfRoundsThem)
{
    struct Case {
        double ms;
        const wchar_t* text;
    };
    // Exact halves go to the even neighbour, as a correctly rounding printf does.
    const Case cases[] = {
        {0.0, L"0"},     {0.4, L"0"},     {0.5, L"0"},     {0.6, L"1"},   {1.5, L"2"},
        {12.3, L"12"},   {12.5, L"12"},   {12.51, L"13"},  {13.5, L"14"}, {2999.7, L"3000"},
        {-1.0, L"-1"},   {123456789.0, L"123456789"},
    };
    // -1.0 keeps its sign and a nine-digit value keeps every digit, so no separators or exponent
    // appear.
    for (const Case& c : cases)
        EXPECT_EQ(FormatMs(c.ms), c.text) << c.ms;
}

TEST(FormatMs, HugeValuesStayInsideTheBuffer)
{
    // 1e40 has 41 digits: more than the 32-character buffer holds, so the text is cut, never overrun.
    const std::wstring text = FormatMs(1e40);
    EXPECT_LT(text.size(), 32u);
    // Only digits remain in the cut text: no sign, exponent or separator.
    EXPECT_EQ(text.find_first_not_of(L"0123456789"), std::wstring::npos) << text;
}

TEST(NowMs, MeasuresMillisecondsAcrossASleep)
{
    const double t0 = NowMs();
    Sleep(200);
    const double elapsed = NowMs() - t0;
    // The lower bound allows 5 ms for timer granularity. The upper bound tolerates a busy machine
    // but still catches a clock counting in the wrong unit.
    EXPECT_GE(elapsed, 195.0);
    EXPECT_LT(elapsed, 400.0);
}

TEST(SendEcho, InvalidHandleIsNoAnswer)
{
    // INADDR_LOOPBACK is in host order, so htonl gives the network-order address SendEcho takes.
    // The TTL is 0 and the wait is 500 ms.
    const EchoResult r = SendEcho(INVALID_HANDLE_VALUE, htonl(INADDR_LOOPBACK), 0, 500);
    EXPECT_FALSE(r.replied);
    // An echo that cannot be sent yields the no-reply result: NoReply, -1 ms and no sender.
    EXPECT_EQ(r.outcome, EchoOutcome::NoReply);
    EXPECT_EQ(r.rttMs, -1.0);
    EXPECT_TRUE(r.fromAddr.empty());
}

// Reads the echo request itself off loopback with a raw socket (root, as in CI).
TEST(SendEcho, RequestCarriesTheFixedPayloadAndTtl)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    // The raw socket reads ICMP packets on loopback together with their IP header, so the request
    // sent below can be read back.
    SOCKET raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_NE(raw, INVALID_SOCKET) << WSAGetLastError();
    DWORD waitMs = 1000;
    // The 1 s receive timeout makes recv return an error instead of blocking when no packet comes,
    // and that error ends the read loop.
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    HANDLE icmp = IcmpCreateFile();
    // The 32 bytes expected after the ICMP header; the last four are zero.
    const unsigned char expected[32] = {'d', 'e', 'z', 'o', 'r', '-', 'p', 'r', 'o', 'b', 'e', '-', '0', '1', '2', '3',
                                        '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0};
    struct Case {
        int ttl;
        int wireTtl; // TTL field of the request's IP header; 0 means the system default, not checked
    };
    // TTL 300 does not fit the 8-bit field. 300 & 0xFF is 44, so 44 is the value expected in the
    // header.
    for (const Case c : {Case{0, 0}, Case{77, 77}, Case{300, 300 & 0xFF}}) {
        SendEcho(icmp, htonl(INADDR_LOOPBACK), c.ttl, 1000);
        bool seen = false;
        unsigned char packet[256];
        // Loopback also carries the echo reply and possibly unrelated ICMP traffic, so up to eight
        // packets are read to find the request.
        for (int tries = 0; tries < 8 && !seen; ++tries) {
            const int n = recv(raw, reinterpret_cast<char*>(packet), sizeof packet, 0);
            if (n <= 0) break;
            // The IPv4 header length is the low nibble of the first byte, counted in 32-bit words:
            // 0x45 gives 20 bytes.
            const int header = (packet[0] & 0x0F) * 4;
            // ICMP type 8 is an echo request; the 8 skipped bytes are the ICMP header in front of
            // the payload.
            if (n < header + 8 || packet[header] != 8) continue; // not an echo request
            seen = true;
            EXPECT_EQ(n - header - 8, 32) << c.ttl;
            EXPECT_EQ(std::memcmp(packet + header + 8, expected, 32), 0) << c.ttl;
            if (c.wireTtl != 0) {
                // Offset 8 of the IPv4 header is the TTL byte.
                EXPECT_EQ(packet[8], c.wireTtl) << c.ttl;
            }
        }
        EXPECT_TRUE(seen) << c.ttl;
    }
    IcmpCloseHandle(icmp);
    closesocket(raw);
    WSACleanup();
}

TEST(SendEcho, LoopbackAnswersWithAndWithoutTtl)
{
    HANDLE icmp = IcmpCreateFile();
    ASSERT_NE(icmp, INVALID_HANDLE_VALUE);
    for (int ttl : {0, 64}) {
        const EchoResult r = SendEcho(icmp, htonl(INADDR_LOOPBACK), ttl, 1000);
        EXPECT_TRUE(r.replied) << ttl;
        EXPECT_EQ(r.outcome, EchoOutcome::Answered) << ttl;
        EXPECT_GE(r.rttMs, 0.0) << ttl;
        EXPECT_LT(r.rttMs, 1000.0) << ttl;
        EXPECT_EQ(r.fromAddr, L"127.0.0.1") << ttl;
    }
    IcmpCloseHandle(icmp);
}

namespace {

// Records what the callback received. refused starts true so that a call reporting false is
// visible, and calls counts invocations so that a second run is caught.
struct AsyncOutcome {
    int calls = 0;
    EchoResult result;
    bool refused = true;
};

// Matches the callback shape AsyncEcho stores; context is the AsyncOutcome given as its third
// member.
void RecordAsync(void* context, const EchoResult& result, bool refused)
{
    AsyncOutcome& outcome = *static_cast<AsyncOutcome*>(context);
    ++outcome.calls;
    outcome.result = result;
    outcome.refused = refused;
}

// Waits alertably, as the batch worker does, until the echo's routine has run or time is up.
void WaitForRoutine(const AsyncOutcome& outcome, DWORD limitMs)
{
    // Alertable 50 ms sleeps let queued routines run between checks. The loop ends after limitMs
    // even if no routine ever runs.
    const double t0 = NowMs();
    while (outcome.calls == 0 && NowMs() - t0 < limitMs) SleepEx(50, TRUE);
}

} // namespace

TEST(StartEcho, LoopbackAnswerArrivesInAnAlertableWait)
{
    HANDLE icmp = IcmpCreateFile();
    ASSERT_NE(icmp, INVALID_HANDLE_VALUE);
    AsyncOutcome outcome;
    // The first member is value-initialised; the routine and its context follow it.
    AsyncEcho echo{{}, RecordAsync, &outcome};
    // Sent means the request went out and its result will arrive later through the routine.
    ASSERT_EQ(StartEcho(icmp, htonl(INADDR_LOOPBACK), 1000, echo), EchoStart::Sent);
    // Not before the thread waits alertably: the routine runs on this thread, in its waits.
    Sleep(200);
    EXPECT_EQ(outcome.calls, 0);
    WaitForRoutine(outcome, 3000);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.refused);
    EXPECT_EQ(outcome.result.outcome, EchoOutcome::Answered);
    EXPECT_GE(outcome.result.rttMs, 0.0);
    EXPECT_LT(outcome.result.rttMs, 1000.0);
    EXPECT_EQ(outcome.result.fromAddr, L"127.0.0.1");
    // A further alertable wait shows that the routine runs once per echo, not once per wait.
    SleepEx(100, TRUE);
    EXPECT_EQ(outcome.calls, 1);
    IcmpCloseHandle(icmp);
}

TEST(StartEcho, AnInvalidHandleSendsNothingAndNoRoutineRuns)
{
    AsyncOutcome none;
    AsyncEcho lost{{}, RecordAsync, &none};
    // Failed means no request went out, so no routine may run during the wait below.
    EXPECT_EQ(StartEcho(INVALID_HANDLE_VALUE, htonl(INADDR_LOOPBACK), 300, lost),
              EchoStart::Failed);
    SleepEx(100, TRUE);
    EXPECT_EQ(none.calls, 0);
}

TEST(IsEchoRefusal, LackOfResourcesInEachFormAndNothingElse)
{
    struct Case {
        unsigned long code;
        bool refusal;
    };
    // A resource shortage counts as a refusal whether it arrives as an NTSTATUS, a Win32 error or
    // an IP status. Success, timeouts, unreachable replies, bad handles and bad parameters do not.
    const Case cases[] = {
        {0xC0000017UL, true},         // STATUS_NO_MEMORY
        {0xC000009AUL, true},         // STATUS_INSUFFICIENT_RESOURCES
        {ERROR_NOT_ENOUGH_MEMORY, true},
        {ERROR_OUTOFMEMORY, true},
        {ERROR_NO_SYSTEM_RESOURCES, true},
        {IP_NO_RESOURCES, true},
        {0, false},                   // STATUS_SUCCESS, NO_ERROR
        {IP_REQ_TIMED_OUT, false},    // silence
        {IP_DEST_HOST_UNREACHABLE, false},
        {0xC00000B5UL, false},        // STATUS_IO_TIMEOUT
        {ERROR_INVALID_HANDLE, false},
        {ERROR_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsEchoRefusal(c.code), c.refusal) << c.code;
}
