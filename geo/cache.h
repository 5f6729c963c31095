// The geolocation store shared by the geolocation tool, MTR and the window, and its cache file.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

// Keys order by UTF-16 code units (wchar_t is an unsigned 16-bit unit on Windows).
extern std::map<std::wstring, std::wstring> GeoCache;
extern std::set<std::wstring> GeoFailedSet;
extern std::mutex GeoMutex;

constexpr size_t GEO_PATH_UNITS = 260;

// Fills path with the cache file's full path; false when it does not fit (nothing is then read
// or written). Creates the profile folder as a side effect.
bool GeoCachePath(wchar_t (&path)[GEO_PATH_UNITS]);
void LoadGeoCache();
// Callable from any thread; saves from two threads run one after the other.
void SaveGeoCache();

// The file's bytes for a map: UTF-8 without BOM (unless the first key itself begins with U+FEFF),
// one "key<TAB>value" line per entry in key order, each ended by CR LF. Entries that could not be
// read back as they are (a key holding a tab or a line feed, a value holding a line feed) are left
// out.
std::string FormatGeoCacheFile(const std::map<std::wstring, std::wstring>& cache);
// Stores every line of the file's bytes into cache: split at the first tab, later lines win,
// lines without a tab skipped; a line may end in LF or CR LF, the last one in nothing.
void ParseGeoCacheFile(std::string_view bytes, std::map<std::wstring, std::wstring>& cache);
