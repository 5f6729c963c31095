// The geolocation store shared by the geolocation tool, MTR and the window, and its cache file.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>

// Keys order by UTF-16 code units (wchar_t is an unsigned 16-bit unit on Windows).
extern std::map<std::wstring, std::wstring> GeoCache;
extern std::set<std::wstring> GeoFailedSet;
extern std::mutex GeoMutex;

constexpr size_t GEO_PATH_UNITS = 260;

// Fills path with the cache file's full path; false when it does not fit (nothing is then read
// or written). Creates the profile folder as a side effect.
bool GeoCachePath(wchar_t (&path)[GEO_PATH_UNITS]);
void LoadGeoCache();
void SaveGeoCache();
