#include "probes/echo.h"
#include "probes/echo_reply.h"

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

TEST(EchoReply, StatusAndAddressGiveMeaning)
{
    struct Case {
        unsigned long status;
        unsigned long address;
        bool success;
        bool ttlExpired;
        const wchar_t* from;
    };
    const Case cases[] = {
        {0, InMemoryOrder(192, 168, 0, 1), true, false, L"192.168.0.1"},
        {11013, InMemoryOrder(198, 18, 1, 1), false, true, L"198.18.1.1"},
        {11041, InMemoryOrder(10, 0, 0, 254), false, true, L"10.0.0.254"},
        // Unreachable notices and the like are still answers, from whoever sent them.
        {11002, InMemoryOrder(255, 255, 255, 255), false, false, L"255.255.255.255"},
        {11010, InMemoryOrder(1, 2, 3, 4), false, false, L"1.2.3.4"},
        {0, 0, true, false, L""},
    };
    for (const Case& c : cases) {
        const EchoResult r = EchoFromReply(c.status, c.address, 12.34);
        EXPECT_TRUE(r.replied) << c.status;
        EXPECT_EQ(r.success, c.success) << c.status;
        EXPECT_EQ(r.ttlExpired, c.ttlExpired) << c.status;
        EXPECT_DOUBLE_EQ(r.rttMs, 12.34);
        EXPECT_EQ(r.fromAddr, c.from);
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
    for (const Case& c : cases)
        EXPECT_EQ(FormatMs(c.ms), c.text) << c.ms;
}

TEST(FormatMs, HugeValuesStayInsideTheBuffer)
{
    // 1e40 has 41 digits: more than the 32-character buffer holds, so the text is cut, never overrun.
    const std::wstring text = FormatMs(1e40);
    EXPECT_LT(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of(L"0123456789"), std::wstring::npos) << text;
}

TEST(NowMs, MeasuresMillisecondsAcrossASleep)
{
    const double t0 = NowMs();
    Sleep(200);
    const double elapsed = NowMs() - t0;
    EXPECT_GE(elapsed, 195.0);
    EXPECT_LT(elapsed, 400.0);
}

TEST(SendEcho, InvalidHandleIsNoAnswer)
{
    const EchoResult r = SendEcho(INVALID_HANDLE_VALUE, htonl(INADDR_LOOPBACK), 0, 500);
    EXPECT_FALSE(r.replied);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.ttlExpired);
    EXPECT_EQ(r.rttMs, -1.0);
    EXPECT_TRUE(r.fromAddr.empty());
}

// Reads the echo request itself off loopback with a raw socket (root, as in CI).
TEST(SendEcho, RequestCarriesTheFixedPayloadAndTtl)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_NE(raw, INVALID_SOCKET) << WSAGetLastError();
    DWORD waitMs = 1000;
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    HANDLE icmp = IcmpCreateFile();
    const unsigned char expected[32] = {'d', 'e', 'z', 'o', 'r', '-', 'p', 'r', 'o', 'b', 'e', '-', '0', '1', '2', '3',
                                        '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0};
    struct Case {
        int ttl;
        int wireTtl; // TTL field of the request's IP header; 0 means the system default, not checked
    };
    for (const Case c : {Case{0, 0}, Case{77, 77}, Case{300, 300 & 0xFF}}) {
        SendEcho(icmp, htonl(INADDR_LOOPBACK), c.ttl, 1000);
        bool seen = false;
        unsigned char packet[256];
        for (int tries = 0; tries < 8 && !seen; ++tries) {
            const int n = recv(raw, reinterpret_cast<char*>(packet), sizeof packet, 0);
            if (n <= 0) break;
            const int header = (packet[0] & 0x0F) * 4;
            if (n < header + 8 || packet[header] != 8) continue; // not an echo request
            seen = true;
            EXPECT_EQ(n - header - 8, 32) << c.ttl;
            EXPECT_EQ(std::memcmp(packet + header + 8, expected, 32), 0) << c.ttl;
            if (c.wireTtl != 0) {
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
        EXPECT_TRUE(r.success) << ttl;
        EXPECT_FALSE(r.ttlExpired) << ttl;
        EXPECT_GE(r.rttMs, 0.0) << ttl;
        EXPECT_LT(r.rttMs, 1000.0) << ttl;
        EXPECT_EQ(r.fromAddr, L"127.0.0.1") << ttl;
    }
    IcmpCloseHandle(icmp);
}
