// Placeholder until the Ping worker lands: returns at once.
#include "probes/ping.h"
void RunPing(int, uint32_t) {}
