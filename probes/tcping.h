#pragma once
#include <winsock2.h>

#include <string>

// Worker of the TCPing tool, on an address already looked up (its port included); shown and port
// are what the rows show.
void RunTcping(int tool, const sockaddr_in& target, const std::wstring& shown, int port);
