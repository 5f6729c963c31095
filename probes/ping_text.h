// Running totals of the Ping tool and the texts built from them.
#pragma once
#include "probes/echo.h"

#include <string>
#include <vector>

struct PingTotals {
    int sent = 0;
    int received = 0;
    double sumMs = 0.0;
    double bestMs = 1000000000.0;
    double worstMs = 0.0;
};

// Only an echo reply from the destination is received; an error reply is lost like silence.
void CountEcho(PingTotals& totals, const EchoResult& echo);

// Cells 序号, 结果, 延迟 ms, 来源, 统计 for the echo just counted into totals.
std::vector<std::wstring> PingRowCells(const PingTotals& totals, const EchoResult& echo);

std::wstring PingStatusText(const PingTotals& totals);
