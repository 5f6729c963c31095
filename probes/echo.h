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

// Room for the reply of one echo sent by StartEcho: a reply with its 32 echoed bytes, the 8 of an
// ICMP error, and the I/O status block that an asynchronous echo also puts there.
constexpr DWORD ASYNC_REPLY_SIZE = 192;

// One echo in flight that no thread waits for. Stays in place from StartEcho until done has run.
// refused: the system lacked the resources to take the echo, which was never sent.
struct AsyncEcho {
    alignas(8) unsigned char reply[ASYNC_REPLY_SIZE];
    void (*done)(void* context, const EchoResult& result, bool refused);
    void* context;
};

enum class EchoStart {
    Sent,    // done will run
    Refused, // not sent for lack of resources (memory, requests the system holds at once)
    Failed,  // not sent for any other reason
};

// Sends one echo without IP options and returns at once. When Sent, echo.done runs on the calling
// thread during one of its alertable waits (SleepEx(..., TRUE)) once the reply has come, the
// time-out has passed or the system has given up on the request; rttMs is the system's
// round-trip time of the reply.
EchoStart StartEcho(HANDLE icmp, uint32_t dest, DWORD timeoutMs, AsyncEcho& echo);

// True for the codes by which the system says it could not take a request for lack of resources:
// an NTSTATUS of the request's I/O status block, a Win32 error or an IP_* status.
bool IsEchoRefusal(unsigned long code);

double NowMs();

// The pause between two probes of a tool: ten steps of 100 ms, each after a look at the tool's
// stop flag, so that a stop is seen within a step.
void PauseBetweenProbes(int tool);

// Milliseconds as a whole number ("%.0f").
std::wstring FormatMs(double ms);
