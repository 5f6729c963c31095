#pragma once
#include <string>
#include <vector>

// Worker of the geolocation tool.
void RunGeo(int tool, const std::vector<std::wstring>& targets);
