/*
 * Holds each tool's display name and stop flag, indexed by tool number.
 */
#include "core/tools.h"

const wchar_t* const ToolNames[TOOL_COUNT] = {L"Ping", L"TCPing", L"MTR", L"批量Ping", L"归属地"};

std::atomic<bool> StopFlags[TOOL_COUNT];
