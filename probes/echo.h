// One ICMP echo, the millisecond clock, and the number formats of probe results.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

// What came back for an echo. Only Answered is an answer from the destination: Windows hands
// back ICMP error replies through the same call, among them one from the machine's own address
// when ARP finds nobody on the local network.
enum class EchoOutcome {
    NoReply,     // nothing within the time-out, or the call itself failed
    Answered,    // an echo reply (IP_SUCCESS)
    TtlExpired,  // a router on the way: the TTL ran out (MTR's hops; a routing loop for Ping)
    Unreachable, // network, host, protocol or port unreachable, or a bad destination
    Error,       // any other status
};

struct EchoResult {
    bool replied = false; // a reply of any status came back; outcome says what it means
    EchoOutcome outcome = EchoOutcome::NoReply;
    unsigned long status = 0; // the reply's IP_* status, when one came back
    double rttMs = -1.0;
    std::wstring fromAddr;
};

// The one place where an IP_* status of an echo reply gets its meaning.
EchoOutcome EchoOutcomeOf(unsigned long status);

// dest is in network byte order, as ResolveIPv4 delivers it. ttl <= 0 sends no IP options.
EchoResult SendEcho(HANDLE icmp, uint32_t dest, int ttl, DWORD timeoutMs);

double NowMs();

// The pause between two probes of a tool: ten steps of 100 ms, each after a look at the tool's
// stop flag, so that a stop is seen within a step.
void PauseBetweenProbes(int tool);

// Milliseconds as a whole number ("%.0f").
std::wstring FormatMs(double ms);
