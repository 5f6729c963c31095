#pragma once
#include <string>
#include <vector>

// Worker of the batch ping tool.
void RunBatch(int tool, const std::vector<std::wstring>& targets);
