// Placeholder until the geolocation worker lands: returns at once.
#include "geo/geo_tool.h"
void RunGeo(int, const std::vector<std::wstring>&) {}
