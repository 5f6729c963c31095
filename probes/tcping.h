#pragma once
#include <winsock2.h>
#include <ws2ipdef.h>

#include <string>

// Worker of the TCPing tool, on an address already looked up (its port included); shown and port
// are what the rows show.
void RunTcping(int tool, const SOCKADDR_INET& target, const std::wstring& shown, int port);
