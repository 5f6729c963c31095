// Outcome of one TCP connection attempt, the TCPing running totals and the texts built from them.
#pragma once
#include <string>
#include <vector>

struct ConnectOutcome {
    bool connected = false;
    bool timed = false; // the attempt's time is shown (an answer came back, of any kind)
    std::wstring result; // 结果 cell
};

// The one place where connect's own result, select's result and the socket's SO_ERROR value get
// their meaning. connectError is 0 when connect succeeded at once, WSAEWOULDBLOCK (10035) when
// the attempt went on and select and SO_ERROR tell its end, and otherwise an error that connect
// reported at once.
ConnectOutcome ClassifyConnect(int connectError, int selectResult, int socketError);

struct TcpingTotals {
    int attempts = 0;
    int connected = 0;
    double sumMs = 0.0;
};

// Only connected attempts enter the mean; refusals show a time but never count in it.
void CountAttempt(TcpingTotals& totals, const ConnectOutcome& outcome, double ms);

// The host part of the 来源 cell: an IPv6 literal in its canonical text inside brackets, so that
// the port behind it reads apart («[2001:db8::1]:443»); anything else as typed.
std::wstring TcpingShownTarget(const std::wstring& typed);

// Cells 序号, 结果, 延迟 ms, 来源, 统计 for the attempt just counted into totals.
std::vector<std::wstring> TcpingRowCells(const TcpingTotals& totals, const ConnectOutcome& outcome,
                                         double ms, const std::wstring& shown, int port);

std::wstring TcpingStatusText(const TcpingTotals& totals);
