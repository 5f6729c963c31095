// The socket side of TCPing: name resolution and one timed, non-blocking connection attempt.
#pragma once
#include <winsock2.h>

#include <string>

// Resolves host exactly as typed (wide text, no narrowing) with port as service text; takes the
// first IPv4 entry. False when nothing IPv4 comes back.
bool ResolveTcpTarget(const std::wstring& host, int port, sockaddr_in& target);

struct ConnectAttempt {
    int connectError = 0; // connect's own result: 0, WSAEWOULDBLOCK (under way) or its error
    int selectResult = 0; // select and SO_ERROR are asked only for an attempt under way
    int socketError = 0;
    double ms = 0.0; // from just before connect to its own failure, or to just after select
};

// One attempt on a socket of its own, waiting at most timeoutSeconds for the outcome. Anything
// connect itself reports but WSAEWOULDBLOCK ends the attempt at once.
ConnectAttempt TryConnect(const sockaddr_in& target, long timeoutSeconds);
