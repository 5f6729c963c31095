/*
 * Runs the Ping tool: RunPing sends one echo without IP options per loop until the tool's stop
 * flag is set, counts it into a PingTotals, then posts an appended row and a status line built
 * from those totals before pausing. CountEcho must run before the texts are built, since the row's
 * number is the updated sent count. Only an Answered echo adds to received and the times.
 */
#include "probes/ping.h"
#include "probes/echo.h"
#include "probes/ping_text.h"

#include "core/report.h"
#include "core/tools.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>

namespace {

constexpr DWORD ECHO_TIMEOUT_MS = 3000;

std::wstring MeanText(const PingTotals& totals)
{
    // Divides by received, so callers call it only when received > 0.
    return FormatMs(totals.sumMs / totals.received);
}

} // namespace

void CountEcho(PingTotals& totals, const EchoResult& echo)
{
    ++totals.sent;
    // Error replies still count as sent, so they show up as loss.
    if (echo.outcome != EchoOutcome::Answered) return;
    ++totals.received;
    totals.sumMs += echo.rttMs;
    totals.worstMs = std::max(totals.worstMs, echo.rttMs);
    // bestMs starts at 1e9, so the first answer always replaces it.
    totals.bestMs = std::min(totals.bestMs, echo.rttMs);
}

std::vector<std::wstring> PingRowCells(const PingTotals& totals, const EchoResult& echo)
{
    std::wstring statistics = L"丢 " + std::to_wstring(totals.sent - totals.received);
    if (totals.received > 0)
        statistics += L" · 均 " + MeanText(totals) + L" · 最好 " + FormatMs(totals.bestMs) +
                      L" · 最差 " + FormatMs(totals.worstMs);
    const std::wstring number = std::to_wstring(totals.sent);
    switch (echo.outcome) {
    case EchoOutcome::Answered:
        return {number, L"✅ 应答", FormatMs(echo.rttMs), echo.fromAddr, statistics};
    case EchoOutcome::NoReply:
        return {number, L"⏱ 超时", L"-", L"* * *", statistics};
    case EchoOutcome::TtlExpired:
        return {number, L"❌ TTL 超时", L"-", echo.fromAddr, statistics};
    case EchoOutcome::Unreachable:
        return {number, L"❌ 不可达", L"-", echo.fromAddr, statistics};
    case EchoOutcome::Error:
        break;
    }
    // Reached only for Error, showing the raw IP_* status number.
    return {number, L"❌ 错误 " + std::to_wstring(echo.status), L"-", echo.fromAddr, statistics};
}

std::wstring PingStatusText(const PingTotals& totals)
{
    const int lost = totals.sent - totals.received;
    // Integer division truncates: 1 lost of 3 gives 33%.
    const int lossRate = totals.sent > 0 ? lost * 100 / totals.sent : 0;
    const std::wstring mean = totals.received > 0 ? MeanText(totals) + L" ms" : L"-";
    return L"Ping 已发送 " + std::to_wstring(totals.sent) + L" 次 · 收到 " +
           std::to_wstring(totals.received) + L" 次 · 丢包 " + std::to_wstring(lost) +
           L" 次 · 丢包率 " + std::to_wstring(lossRate) + L"% · 平均 " + mean;
}

void RunPing(int tool, uint32_t address)
{
    // An invalid handle is kept: every echo then simply reports no answer.
    HANDLE icmp = IcmpCreateFile();
    PingTotals totals;
    while (!StopFlags[tool].load()) {
        // A TTL of 0 sends no IP options.
        const EchoResult echo = SendEcho(icmp, address, 0, ECHO_TIMEOUT_MS);
        CountEcho(totals, echo);
        PostRow(tool, ROW_APPEND, PingRowCells(totals, echo));
        PostStatus(tool, PingStatusText(totals));
        PauseBetweenProbes(tool);
    }
    IcmpCloseHandle(icmp);
}
