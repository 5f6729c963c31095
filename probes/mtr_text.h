// The parts of the MTR worker that need no network: the hop record, how echoes count into it,
// its row cells (the geolocation cell from the cache alone) and the status texts.
#pragma once
#include "probes/echo.h"

#include <cstddef>
#include <string>
#include <vector>

struct MtrHop {
    int ttl = 0;
    std::wstring address;
    bool target = false;
    int sent = 0;
    int received = 0;
    double best = 1000000000.0;
    double worst = 0.0;
    double sum = 0.0;
    double last = -1.0;
};

// Nearest whole percent, halves up; 0 when nothing was sent.
int HopLossPercent(int sent, int received);

// One discovery attempt; true when it was answered, which ends the TTL's attempts.
bool CountDiscoveryEcho(MtrHop& hop, const EchoResult& echo);

// One round's echo; true when the hop's row is to be posted again.
bool CountRoundEcho(MtrHop& hop, const EchoResult& echo);

// A cached result line (location, tab, ISP, tab, AS) as the hop's geolocation cell.
std::wstring GeoCellText(const std::wstring& line);

// Cells TTL, 跳点, 丢包, 均 ms, 最好, 最差, 最近, 归属地 / 运营商 (AS). The last comes from the
// geolocation store only, so building a row never waits on the network.
std::vector<std::wstring> HopRowCells(const MtrHop& hop);

// Posts the hop's row, keyed by its TTL.
void PostHopRow(int tool, const MtrHop& hop);

std::wstring MtrDiscoveryText(int ttl);
std::wstring MtrRoundText(int round, size_t hops, bool reached);
