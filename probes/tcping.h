#pragma once
#include <string>

// Worker of the TCPing tool. host is resolved exactly as typed; shown is what the rows show.
void RunTcping(int tool, const std::wstring& host, const std::wstring& shown, int port);
