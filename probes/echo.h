// One ICMP echo, the millisecond clock, and the number formats of probe results.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

struct EchoResult {
    bool replied = false;
    bool ttlExpired = false;
    bool success = false;
    double rttMs = -1.0;
    std::wstring fromAddr;
};

// dest is in network byte order, as ResolveIPv4 delivers it. ttl <= 0 sends no IP options.
EchoResult SendEcho(HANDLE icmp, uint32_t dest, int ttl, DWORD timeoutMs);

double NowMs();

// The pause between two probes of a tool: ten steps of 100 ms, each after a look at the tool's
// stop flag, so that a stop is seen within a step.
void PauseBetweenProbes(int tool);

// Milliseconds as a whole number ("%.0f").
std::wstring FormatMs(double ms);
