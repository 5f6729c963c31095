#pragma once
#include <cstdint>

// Worker of the Ping tool; address in network byte order.
void RunPing(int tool, uint32_t address);
