// Placeholder until the TCPing worker lands: returns at once.
#include "probes/tcping.h"
void RunTcping(int, const std::wstring&, const std::wstring&, int) {}
