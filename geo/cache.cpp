#include "geo/cache.h"
#include "core/text_file.h"

#include <windows.h>

#include <cwchar>

std::map<std::wstring, std::wstring> GeoCache;
std::set<std::wstring> GeoFailedSet;
std::mutex GeoMutex;

namespace {

const wchar_t* const PROFILE_FOLDER = L"\\.ziduruvoz";
const wchar_t* const FILE_NAME = L"ipgeo.cache";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// One save at a time, each taking its snapshot inside: a later save then always holds whatever an
// earlier one held. The window thread saves at log-off while the geolocation worker may be saving
// the end of its run, and both use the one temporary file.
std::mutex SaveMutex;

// Anything else survives a save and a load unchanged; a stray line feed would cut an entry in two
// and could let a service answer smuggle in a line of its own.
bool ReadsBackUnchanged(const std::wstring& key, const std::wstring& value)
{
    return key.find_first_of(L"\t\n") == std::wstring::npos &&
           value.find(L'\n') == std::wstring::npos;
}

// Both forms of the cache path end in the file name, so a temporary name of the same length in the
// same folder fits whenever the path itself does. The process id in it keeps two running copies of
// the program from writing into one temporary file.
void TempPathFor(const wchar_t (&path)[GEO_PATH_UNITS], wchar_t (&temp)[GEO_PATH_UNITS])
{
    size_t length = wcslen(path);
    size_t name = length - wcslen(FILE_NAME);
    wmemcpy(temp, path, name);
    swprintf(temp + name, GEO_PATH_UNITS - name, L"ipgeo%06lX",
             static_cast<unsigned long>(GetCurrentProcessId() & 0xFFFFFF));
}

// A read error keeps the complete lines read before it; a cut line would load a shortened value.
bool ReadAll(const wchar_t* path, std::string& bytes)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            size_t end = bytes.rfind('\n');
            bytes.resize(end == std::string::npos ? 0 : end + 1);
            break;
        }
        if (got == 0) break;
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    return true;
}

}  // namespace

bool GeoCachePath(wchar_t (&path)[GEO_PATH_UNITS])
{
    wmemset(path, 0, GEO_PATH_UNITS);
    wchar_t profile[GEO_PATH_UNITS] = {};
    // The result counts the terminator when the value does not fit, and is 0 when the variable is
    // missing or empty.
    DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, GEO_PATH_UNITS);
    if (length >= GEO_PATH_UNITS) return false;
    if (length > 0 && profile[0] != L'\0') {
        size_t folder = length + wcslen(PROFILE_FOLDER);
        if (folder + 1 + wcslen(FILE_NAME) + 1 > GEO_PATH_UNITS) return false;
        wmemcpy(path, profile, length);
        wmemcpy(path + length, PROFILE_FOLDER, wcslen(PROFILE_FOLDER));
        CreateDirectoryW(path, nullptr);
        path[folder] = L'\\';
        wmemcpy(path + folder + 1, FILE_NAME, wcslen(FILE_NAME));
        return true;
    }

    // A path that fills the buffer has been cut short (and older systems leave it unterminated).
    DWORD module = GetModuleFileNameW(nullptr, path, GEO_PATH_UNITS);
    if (module == 0 || module >= GEO_PATH_UNITS) {
        wmemset(path, 0, GEO_PATH_UNITS);
        return false;
    }
    const wchar_t* slash = wcsrchr(path, L'\\');
    size_t folder = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    if (slash == nullptr || folder + wcslen(FILE_NAME) + 1 > GEO_PATH_UNITS) {
        wmemset(path, 0, GEO_PATH_UNITS);
        return false;
    }
    wmemset(path + folder, 0, GEO_PATH_UNITS - folder);
    wmemcpy(path + folder, FILE_NAME, wcslen(FILE_NAME));
    return true;
}

std::string FormatGeoCacheFile(const std::map<std::wstring, std::wstring>& cache)
{
    std::string bytes;
    std::wstring line;
    std::string encoded;
    for (const auto& [key, value] : cache) {
        if (!ReadsBackUnchanged(key, value)) continue;
        line = key;
        line += L'\t';
        line += value;
        line += L"\r\n";
        if (ToUtf8(line, encoded)) bytes += encoded;
    }
    // The reader drops one byte-order mark at the start, so a first key that itself begins with
    // U+FEFF needs one in front of it to keep its own.
    if (bytes.starts_with(UTF8_BOM)) bytes.insert(0, UTF8_BOM);
    return bytes;
}

void ParseGeoCacheFile(std::string_view bytes, std::map<std::wstring, std::wstring>& cache)
{
    // Tolerated because a text editor may add one when the file is saved by hand.
    if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
    std::wstring key;
    std::wstring value;
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // UTF-8 never uses the bytes of tab or line feed inside a longer character, so splitting
        // the bytes splits the text.
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        if (FromUtf8(line.substr(0, tab), key) && FromUtf8(line.substr(tab + 1), value))
            cache[key] = value;
    }
}

void LoadGeoCache()
{
    wchar_t path[GEO_PATH_UNITS];
    if (!GeoCachePath(path)) return;
    std::string bytes;
    if (!ReadAll(path, bytes)) return;
    std::lock_guard<std::mutex> lock(GeoMutex);
    ParseGeoCacheFile(bytes, GeoCache);
}

void SaveGeoCache()
{
    wchar_t path[GEO_PATH_UNITS];
    if (!GeoCachePath(path)) return;
    wchar_t temp[GEO_PATH_UNITS];
    TempPathFor(path, temp);

    std::lock_guard<std::mutex> saving(SaveMutex);
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        bytes = FormatGeoCacheFile(GeoCache);
    }

    // Nobody is told of a failed save: the previous file stays, and the next save tries again.
    WriteFileWhole(path, temp, bytes);
}
