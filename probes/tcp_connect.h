// The socket side of TCPing: name resolution and one timed, non-blocking connection attempt.
#pragma once
#include <winsock2.h>

#include <string>

// Resolves host exactly as typed (wide text, no narrowing) with port as service text; takes the
// first IPv4 entry. False when nothing IPv4 comes back.
bool ResolveTcpTarget(const std::wstring& host, int port, sockaddr_in& target);

struct ConnectAttempt {
    int selectResult = 0;
    int socketError = 0;
    double ms = 0.0; // from just before connect to just after select
};

// One attempt on a socket of its own, waiting at most timeoutSeconds for the outcome.
ConnectAttempt TryConnect(const sockaddr_in& target, long timeoutSeconds);
