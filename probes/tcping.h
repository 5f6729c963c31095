#pragma once
#include <string>

// Worker of the TCPing tool. host is resolved exactly as typed; typed is what the rows show (an
// IPv6 literal in its canonical text, in brackets).
void RunTcping(int tool, const std::wstring& host, const std::wstring& typed, int port);
