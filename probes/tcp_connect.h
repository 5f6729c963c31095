// The socket side of TCPing: name resolution and one timed, non-blocking connection attempt.
#pragma once
#include <winsock2.h>
#include <ws2ipdef.h>

#include <string>

// Resolves host exactly as typed (wide text, no narrowing) with ResolveTarget: IPv4 first; an
// IPv6 literal, or a name with IPv6 addresses only, gives IPv6. False when nothing comes back or
// the port does not fit the 16-bit port field.
bool ResolveTcpTarget(const std::wstring& host, int port, SOCKADDR_INET& target);

struct ConnectAttempt {
    int connectError = 0; // connect's own result: 0, WSAEWOULDBLOCK (under way) or its error
    int selectResult = 0; // select and SO_ERROR are asked only for an attempt under way
    int socketError = 0;
    double ms = 0.0; // from just before connect to its own failure, or to just after select
};

// One attempt on a socket of its own, waiting at most timeoutSeconds for the outcome. Anything
// connect itself reports but WSAEWOULDBLOCK ends the attempt at once.
ConnectAttempt TryConnect(const SOCKADDR_INET& target, long timeoutSeconds);
