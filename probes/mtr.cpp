// Placeholder until the MTR worker lands: returns at once.
#include "probes/mtr.h"
void RunMtr(int, uint32_t) {}
