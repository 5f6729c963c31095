#pragma once
#include <cstdint>

// Worker of the MTR tool; address in network byte order.
void RunMtr(int tool, uint32_t address);
