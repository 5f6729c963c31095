// Per-tool state shared between the window thread and the workers.
#pragma once
#include <atomic>

constexpr int TOOL_PING = 0;
constexpr int TOOL_TCPING = 1;
constexpr int TOOL_MTR = 2;
constexpr int TOOL_BATCH = 3;
constexpr int TOOL_GEO = 4;
constexpr int TOOL_COUNT = 5;

extern const wchar_t* const ToolNames[TOOL_COUNT];

// Written by the window thread only (sequentially consistent), read by the tool's own worker.
extern std::atomic<bool> StopFlags[TOOL_COUNT];
