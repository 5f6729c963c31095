#include "probes/echo.h"
#include "probes/echo_reply.h"

#include "core/tools.h"

// iphlpapi.h needs the Winsock types that WIN32_LEAN_AND_MEAN leaves out of windows.h.
#include <winsock2.h>
#include <winternl.h>
// IcmpSendEcho2 takes its APC routine as PIO_APC_ROUTINE (Vista and later) only when this is
// defined, as its documentation asks; otherwise the header declares the old FARPROC.
#ifndef PIO_APC_ROUTINE_DEFINED
#define PIO_APC_ROUTINE_DEFINED
#endif
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr WORD PAYLOAD_SIZE = 32;
// 28 marker characters, then zeros up to 32 bytes.
constexpr char PAYLOAD[PAYLOAD_SIZE] = "dezor-probe-0123456789abcdef";

// Room for one ICMP_ECHO_REPLY with its echoed 32 bytes, plus what the platform asks for on top.
constexpr DWORD REPLY_SIZE = 112;

static_assert(sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE + 8 + sizeof(IO_STATUS_BLOCK) <=
              ASYNC_REPLY_SIZE);

// Runs in an alertable wait of the thread that sent the echo.
VOID NTAPI EchoCompleted(PVOID context, PIO_STATUS_BLOCK status, ULONG)
{
    AsyncEcho& echo = *static_cast<AsyncEcho*>(context);
    EchoResult result;
    bool refused = false;
    // The reply buffer of an asynchronous echo is read through IcmpParseReplies; 0 replies is a
    // time-out, or a request that failed, as the I/O status block or the last error says.
    if (IcmpParseReplies(echo.reply, ASYNC_REPLY_SIZE) > 0) {
        ICMP_ECHO_REPLY first;
        std::memcpy(&first, echo.reply, sizeof first);
        result = EchoFromReply(first.Status, first.Address, first.RoundTripTime);
    } else {
        refused = IsEchoRefusal(static_cast<unsigned long>(status->Status)) ||
                  IsEchoRefusal(GetLastError());
    }
    echo.done(echo.context, result, refused);
}

} // namespace

bool IsEchoRefusal(unsigned long code)
{
    switch (code) {
    case 0xC0000017UL: // STATUS_NO_MEMORY
    case 0xC000009AUL: // STATUS_INSUFFICIENT_RESOURCES
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case IP_NO_RESOURCES:
        return true;
    default:
        return false;
    }
}

EchoOutcome EchoOutcomeOf(unsigned long status)
{
    switch (status) {
    case IP_SUCCESS:
        return EchoOutcome::Answered;
    case IP_TTL_EXPIRED_TRANSIT:
    case IP_TIME_EXCEEDED:
        return EchoOutcome::TtlExpired;
    case IP_DEST_NET_UNREACHABLE:
    case IP_DEST_HOST_UNREACHABLE:
    case IP_DEST_PROT_UNREACHABLE:
    case IP_DEST_PORT_UNREACHABLE:
    case IP_BAD_DESTINATION:
        return EchoOutcome::Unreachable;
    default:
        return EchoOutcome::Error;
    }
}

EchoResult EchoFromReply(unsigned long status, unsigned long address, double rttMs)
{
    EchoResult result;
    result.replied = true;
    result.outcome = EchoOutcomeOf(status);
    result.status = status;
    result.rttMs = rttMs;
    if (address != 0) {
        unsigned char octets[4];
        uint32_t value = static_cast<uint32_t>(address);
        std::memcpy(octets, &value, sizeof octets);
        wchar_t text[24];
        std::swprintf(text, 24, L"%u.%u.%u.%u", unsigned{octets[0]}, unsigned{octets[1]},
                      unsigned{octets[2]}, unsigned{octets[3]});
        result.fromAddr = text;
    }
    return result;
}

EchoResult SendEcho(HANDLE icmp, uint32_t dest, int ttl, DWORD timeoutMs)
{
    char payload[PAYLOAD_SIZE];
    std::memcpy(payload, PAYLOAD, PAYLOAD_SIZE);
    alignas(8) unsigned char reply[REPLY_SIZE] = {};
    IP_OPTION_INFORMATION options = {};
    options.Ttl = static_cast<UCHAR>(ttl & 0xFF);

    const double t0 = NowMs();
    const DWORD count = IcmpSendEcho(icmp, static_cast<IPAddr>(dest), payload, PAYLOAD_SIZE,
                                     ttl > 0 ? &options : nullptr, reply, REPLY_SIZE, timeoutMs);
    const double t1 = NowMs();
    // A time-out and every other failure look the same to callers: no answer.
    if (count == 0) return EchoResult{};

    ICMP_ECHO_REPLY first;
    std::memcpy(&first, reply, sizeof first);
    return EchoFromReply(first.Status, first.Address, t1 - t0);
}

EchoStart StartEcho(HANDLE icmp, uint32_t dest, DWORD timeoutMs, AsyncEcho& echo)
{
    // Never written, and lives on after the call in case the system reads it late.
    static char payload[PAYLOAD_SIZE] = "dezor-probe-0123456789abcdef";
    // With an APC routine the call is asynchronous: it answers ERROR_IO_PENDING and the routine
    // runs later; any other failure means the request never left.
    const DWORD count =
        IcmpSendEcho2(icmp, nullptr, EchoCompleted, &echo, static_cast<IPAddr>(dest), payload,
                      PAYLOAD_SIZE, nullptr, echo.reply, ASYNC_REPLY_SIZE, timeoutMs);
    if (count != 0) return EchoStart::Sent;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return EchoStart::Sent;
    return IsEchoRefusal(error) ? EchoStart::Refused : EchoStart::Failed;
}

double NowMs()
{
    // A function-local static is initialised once, and concurrent first callers wait for it.
    static const long long frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<long long>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency);
}

void PauseBetweenProbes(int tool)
{
    constexpr int PAUSE_STEPS = 10;
    constexpr DWORD PAUSE_STEP_MS = 100;
    for (int step = 0; step < PAUSE_STEPS && !StopFlags[tool].load(); ++step) Sleep(PAUSE_STEP_MS);
}

std::wstring FormatMs(double ms)
{
    wchar_t text[32];
    // A negative result means the text did not fit; the last element is terminated regardless.
    std::swprintf(text, 32, L"%.0f", ms);
    text[31] = L'\0';
    return text;
}
