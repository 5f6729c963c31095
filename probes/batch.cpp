// Placeholder until the batch ping worker lands: returns at once.
#include "probes/batch.h"
void RunBatch(int, const std::vector<std::wstring>&) {}
