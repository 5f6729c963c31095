#include "probes/tcping.h"
#include "probes/echo.h"
#include "probes/tcp_connect.h"
#include "probes/tcping_text.h"

#include "core/report.h"
#include "core/tools.h"
#include "targets/targets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 3;
constexpr int REFUSED = 10061;   // WSAECONNREFUSED
constexpr int UNDER_WAY = 10035; // WSAEWOULDBLOCK
// Without SYN retries, the system itself gives up on an unanswered SYN once its initial RTO has
// passed, possibly before select's wait ends: no answer, as for that wait.
constexpr int SYSTEM_TIME_OUT = 10060; // WSAETIMEDOUT

std::wstring MeanText(const TcpingTotals& totals)
{
    return FormatMs(totals.sumMs / totals.connected);
}

const wchar_t* const TIME_OUT_TEXT = L"⏱ 超时(路断/被墙)";

// The end an error code of connect or SO_ERROR tells; every answer shows the time it took.
ConnectOutcome OutcomeOfError(int error)
{
    if (error == 0) return {true, true, L"✅ 连上"};
    if (error == SYSTEM_TIME_OUT) return {false, false, TIME_OUT_TEXT};
    if (error == REFUSED) return {false, true, L"⛔ 拒绝(机器在,端口关)"};
    return {false, true, L"❌ 错误 " + std::to_wstring(error)};
}

// Windows retries the SYN after a RST, so a refusal takes about 2 s. Documented (mstcpip.h, Windows
// 8 and later): SIO_TCP_INITIAL_RTO with TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS sends no SYN again.
// Older systems refuse the call and keep their retries; that failure is ignored.
void StopSynRetriesAfterReset(SOCKET s)
{
    TCP_INITIAL_RTO_PARAMETERS parameters = {};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr,
             nullptr);
}

} // namespace

ConnectOutcome ClassifyConnect(int connectError, int selectResult, int socketError)
{
    if (connectError != UNDER_WAY) return OutcomeOfError(connectError);
    if (selectResult < 0) return {false, false, L"❌ select 失败"};
    if (selectResult == 0) return {false, false, TIME_OUT_TEXT};
    return OutcomeOfError(socketError);
}

void CountAttempt(TcpingTotals& totals, const ConnectOutcome& outcome, double ms)
{
    ++totals.attempts;
    if (!outcome.connected) return;
    ++totals.connected;
    totals.sumMs += ms;
}

std::vector<std::wstring> TcpingRowCells(const TcpingTotals& totals, const ConnectOutcome& outcome,
                                         double ms, const std::wstring& shown, int port)
{
    const int successRate = totals.attempts > 0 ? totals.connected * 100 / totals.attempts : 0;
    const std::wstring mean = totals.connected > 0 ? MeanText(totals) : L"-";
    return {std::to_wstring(totals.attempts), outcome.result, outcome.timed ? FormatMs(ms) : L"-",
            shown + L":" + std::to_wstring(port),
            L"成功率 " + std::to_wstring(successRate) + L"% · 均 " + mean};
}

std::wstring TcpingStatusText(const TcpingTotals& totals)
{
    const int failed = totals.attempts - totals.connected;
    // Cut on its own, not 100 minus the success rate: 1 of 3 gives 33% and 66%.
    const int failureRate = totals.attempts > 0 ? failed * 100 / totals.attempts : 0;
    const std::wstring mean = totals.connected > 0 ? MeanText(totals) + L" ms" : L"-";
    return L"TCPing 已发送 " + std::to_wstring(totals.attempts) + L" 次 · 连通 " +
           std::to_wstring(totals.connected) + L" 次 · 不通 " + std::to_wstring(failed) +
           L" 次 · 不通率 " + std::to_wstring(failureRate) + L"% · 平均 " + mean;
}

std::wstring TcpingShownTarget(const std::wstring& typed)
{
    std::wstring canonical;
    return CanonicalIPv6(typed, canonical) ? L"[" + canonical + L"]" : typed;
}

bool ResolveTcpTarget(const std::wstring& host, int port, SOCKADDR_INET& target)
{
    constexpr int HIGHEST_PORT = 65535;
    ResolvedTarget resolved;
    if (port < 1 || port > HIGHEST_PORT || !ResolveTarget(host, resolved)) return false;
    target = {};
    if (resolved.isIPv6) {
        target.Ipv6.sin6_family = AF_INET6;
        target.Ipv6.sin6_port = htons(static_cast<u_short>(port));
        std::memcpy(&target.Ipv6.sin6_addr, resolved.ipv6.bytes, sizeof resolved.ipv6.bytes);
        target.Ipv6.sin6_scope_id = resolved.ipv6.zone;
    } else {
        target.Ipv4.sin_family = AF_INET;
        target.Ipv4.sin_port = htons(static_cast<u_short>(port));
        target.Ipv4.sin_addr.s_addr = resolved.ipv4;
    }
    return true;
}

ConnectAttempt TryConnect(const SOCKADDR_INET& target, long timeoutSeconds)
{
    // Results of socket and ioctlsocket are deliberately not checked: whatever went wrong shows
    // up in what connect, select and SO_ERROR report.
    const bool ipv6 = target.si_family == AF_INET6;
    SOCKET s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    StopSynRetriesAfterReset(s);

    ConnectAttempt attempt;
    const double t0 = NowMs();
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&target);
    const int size = ipv6 ? sizeof target.Ipv6 : sizeof target.Ipv4;
    attempt.connectError = connect(s, address, size) == 0 ? 0 : WSAGetLastError();
    // A connect that ended at once, either way, has nothing left for select to wait for.
    if (attempt.connectError != UNDER_WAY) {
        attempt.ms = NowMs() - t0;
        closesocket(s);
        return attempt;
    }
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval timeout = {timeoutSeconds, 0};
    attempt.selectResult = select(0, nullptr, &writable, &failed, &timeout);
    attempt.ms = NowMs() - t0;
    if (attempt.selectResult > 0) {
        int error = 0;
        int size = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        attempt.socketError = error;
    }
    closesocket(s);
    return attempt;
}

void RunTcping(int tool, const SOCKADDR_INET& target, const std::wstring& shown, int port)
{
    TcpingTotals totals;
    while (!StopFlags[tool].load()) {
        const ConnectAttempt attempt = TryConnect(target, CONNECT_TIMEOUT_SECONDS);
        const ConnectOutcome outcome =
            ClassifyConnect(attempt.connectError, attempt.selectResult, attempt.socketError);
        CountAttempt(totals, outcome, attempt.ms);
        PostRow(tool, ROW_APPEND, TcpingRowCells(totals, outcome, attempt.ms, shown, port));
        PostStatus(tool, TcpingStatusText(totals));
        PauseBetweenProbes(tool);
    }
}
