/*
 * Tests the geolocation cache. ParseGeoCacheFile reads tab-separated UTF-8 lines into a map from
 * key to value, and FormatGeoCacheFile writes such a map back as text. GeoCachePath, SaveGeoCache
 * and LoadGeoCache move the shared GeoCache map to and from a file under the USERPROFILE folder,
 * or beside the executable when that variable is missing or empty. The file tests run in the
 * TempProfileTest fixture, use its profile folder and CacheFile() path, and change USERPROFILE
 * through SetProfile. They check that a bad path, a blocked folder or a refused save leaves both
 * the map and any earlier file as they were, with no stray files left.
 */
#include "geo/cache.h"
#include "tests/unit/temp_profile.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using GeoMap = std::map<std::wstring, std::wstring>;
namespace fs = std::filesystem;

// Reads the file as raw bytes with no newline translation, so CRLF and a byte order mark compare
// exactly.
std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sorted so that the comparisons below do not depend on directory order.
std::vector<std::wstring> Entries(const fs::path& folder)
{
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

void SetProfile(const std::wstring* value)
{
    // A null value removes the variable, which exercises the no-profile fallback.
    SetEnvironmentVariableW(L"USERPROFILE", value ? value->c_str() : nullptr);
}

using GeoCacheFile = TempProfileTest;

TEST(GeoCacheText, ParsesLines)
{
    struct Case {
        const char* name;
        std::string bytes;
        GeoMap expected;
    };
    // A line splits at its first tab into key and value, so later tabs stay in the value. Lines
    // without a tab are skipped, and a later line for a key replaces an earlier one.
    const Case cases[] = {
        {"split at the first tab only", "1.2.3.4\tX\tY\tZ\r\n", {{L"1.2.3.4", L"X\tY\tZ"}}},
        {"later duplicate wins", "k\ta\r\nj\tq\r\nk\tb\r\n", {{L"j", L"q"}, {L"k", L"b"}}},
        {"blank and tab-less lines skipped", "\r\n\nno tab here\r\nk\tv\r\n\r\n  \r\n",
         {{L"k", L"v"}}},
        {"empty key and empty value", "\tv\r\nk\t\r\n", {{L"", L"v"}, {L"k", L""}}},
        {"line feed alone", "a\t1\nb\t2\n", {{L"a", L"1"}, {L"b", L"2"}}},
        {"last line without end", "a\t1\r\nb\t2", {{L"a", L"1"}, {L"b", L"2"}}},
        {"only one carriage return taken off", "k\tv\r\r\n", {{L"k", L"v\r"}}},
        {"UTF-8 text", "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\n\t中国 北京\t\t\n",
         {{L"1.1.1.1", L"澳大利亚\tCloudflare\tAS13335"}, {L"", L"中国 北京\t\t"}}},
        {"leading byte order mark", "\xEF\xBB\xBFk\tv\r\n", {{L"k", L"v"}}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        GeoMap parsed;
        ParseGeoCacheFile(c.bytes, parsed);
        EXPECT_EQ(parsed, c.expected) << c.name;
    }
}

TEST(GeoCacheText, ParseKeepsEntriesNotInTheFile)
{
    // Parsing merges into the map; keys absent from the text keep their values.
    GeoMap cache{{L"a", L"old"}, {L"b", L"kept"}};
    ParseGeoCacheFile("a\tnew\n", cache);
    EXPECT_EQ(cache, (GeoMap{{L"a", L"new"}, {L"b", L"kept"}}));
}

TEST(GeoCacheText, FormatsUtf8LinesInCodeUnitOrder)
{
    struct Case {
        const char* name;
        GeoMap cache;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty cache", {}, ""},
        {"addresses in code unit order",
         {{L"8.8.8.8", L"美国\t谷歌\tAS15169"},
          {L"10.0.0.1", L"x\t\t"},
          {L"1.1.1.1", L"澳大利亚\tCloudflare\tAS13335"}},
         "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\r\n"
         "10.0.0.1\tx\t\t\r\n"
         "8.8.8.8\t美国\t谷歌\tAS15169\r\n"},
        // A surrogate pair (0xD840...) sorts before U+FF21 by code units, after it by code points.
        {"surrogates before the last BMP characters",
         {{L"\xFF21", L"a"}, {L"\xD840\xDC00", L"b"}},
         "\xF0\xA0\x80\x80\tb\r\n\xEF\xBC\xA1\ta\r\n"},
        {"entries that would not read back left out",
         {{L"a\tb", L"x"}, {L"k", L"line\nbreak"}, {L"k\n2", L"y"}, {L"ok", L"v"}},
         "ok\tv\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatGeoCacheFile(c.cache), c.bytes) << c.name;
}

TEST_F(GeoCacheFile, PathIsInTheProfileFolderWhichIsCreated)
{
    wchar_t path[GEO_PATH_UNITS];
    ASSERT_TRUE(GeoCachePath(path));
    // Asking for the path also creates the .ziduruvoz folder in the profile.
    EXPECT_EQ(std::wstring(path), CacheFile().wstring());
    EXPECT_TRUE(fs::is_directory(profile / L".ziduruvoz"));
}

// The path buffer sits between guards so that a write past its end shows.
TEST_F(GeoCacheFile, ProfileTooLongForTheBufferGivesNoPath)
{
    const std::wstring base = profile.wstring() + L"\\";
    // 23 units of "\.ziduruvoz\ipgeo.cache" and the terminator leave 236 for the profile value.
    const size_t lengths[] = {236, 237, 259, 260, 300, 5000};
    // Each length is that of the whole USERPROFILE value. Since 236 + 23 + 1 is 260 units, 236 is
    // the longest value that fits and 237 the shortest that does not.
    for (size_t length : lengths) {
        // Pads the real profile path with 'a' up to the exact length; the folder it names need not
        // exist.
        std::wstring value = base + std::wstring(length - base.size(), L'a');
        SetProfile(&value);
        struct {
            wchar_t before[8];
            wchar_t path[GEO_PATH_UNITS];
            wchar_t after[8];
        } guarded;
        // Filling all three arrays with '#' lets the checks below see any unit written outside
        // path.
        wmemset(guarded.before, L'#', 8);
        wmemset(guarded.path, L'#', GEO_PATH_UNITS);
        wmemset(guarded.after, L'#', 8);

        bool fits = GeoCachePath(guarded.path);
        EXPECT_EQ(fits, length <= 236) << length;
        if (fits) {
            EXPECT_EQ(std::wstring(guarded.path), value + L"\\.ziduruvoz\\ipgeo.cache");
        }
        EXPECT_EQ(std::wstring(guarded.before, 8), std::wstring(8, L'#')) << length;
        EXPECT_EQ(std::wstring(guarded.after, 8), std::wstring(8, L'#')) << length;

        {
            std::lock_guard<std::mutex> lock(GeoMutex);
            GeoCache = {{L"1.1.1.1", L"澳大利亚\t\t"}};
        }
        // With no usable path, saving writes nothing and loading leaves the map as set, which the
        // next two checks confirm.
        SaveGeoCache();
        LoadGeoCache();
        EXPECT_EQ(GeoCache, (GeoMap{{L"1.1.1.1", L"澳大利亚\t\t"}})) << length;
        EXPECT_TRUE(Entries(profile).empty()) << length;
    }
}

TEST_F(GeoCacheFile, ChineseTextSurvivesSaveAndLoad)
{
    // Covers characters outside the BMP, an empty key, an empty value and a value ending in CR.
    // The parser strips one CR per line, so a value ending in CR and written with CRLF reads back
    // with its CR.
    const GeoMap saved{
        {L"1.1.1.1", L"澳大利亚\tCloudflare\tAS13335"},
        {L"114.114.114.114", L"中国 江苏 南京\t中国电信\tAS4134"},
        {L"ipdb.例子.cn", L"中国\t\t"},
        {L"", L"空键\t\t"},
        {L"2.2.2.2", L"𠀀 😀\t\tAS1"},
        {L"3.3.3.3", L"末尾回车\r"},
        {L"4.4.4.4", L""},
    };
    GeoCache = saved;
    SaveGeoCache();
    GeoCache.clear();
    LoadGeoCache();
    EXPECT_EQ(GeoCache, saved);
}

TEST_F(GeoCacheFile, SaveWritesExactlyTheSnapshot)
{
    // A longer earlier file must not leave a tail or entries of its own behind.
    fs::create_directories(profile / L".ziduruvoz");
    WriteBytes(CacheFile(), "9.9.9.9\told entry that is much longer than the new content\r\n");
    GeoCache = {{L"8.8.8.8", L"美国\t谷歌\tAS15169"},
                {L"10.0.0.1", L"x\t\t"},
                {L"1.1.1.1", L"澳大利亚\tCloudflare\tAS13335"}};
    // Addresses whose lookup failed are not written to the file.
    GeoFailedSet = {L"5.5.5.5"};
    SaveGeoCache();
    EXPECT_EQ(ReadBytes(CacheFile()),
              "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\r\n"
              "10.0.0.1\tx\t\t\r\n"
              "8.8.8.8\t美国\t谷歌\tAS15169\r\n");
    // Only ipgeo.cache remains, so nothing used during the save is left beside it.
    EXPECT_EQ(Entries(profile / L".ziduruvoz"), std::vector<std::wstring>{L"ipgeo.cache"});
}

TEST_F(GeoCacheFile, LoadsHandWrittenFile)
{
    fs::create_directories(profile / L".ziduruvoz");
    WriteBytes(CacheFile(), "8.8.8.8\t美国\t谷歌\tAS15169\n\nbroken line\n1.2.3.4\tX\tY\tZ\r\n"
                            "\tempty key\n8.8.8.8\t美国\t\t\n");
    LoadGeoCache();
    EXPECT_EQ(GeoCache, (GeoMap{{L"8.8.8.8", L"美国\t\t"},
                                {L"1.2.3.4", L"X\tY\tZ"},
                                {L"", L"empty key"}}));
}

TEST_F(GeoCacheFile, WithoutProfileTheFileLivesBesideTheExecutable)
{
    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    const fs::path folder = fs::path(exe).parent_path();
    const fs::path file = folder / L"ipgeo.cache";
    // Each round removes the file at its end, so none may exist before the test starts.
    ASSERT_FALSE(fs::exists(file)) << "a cache file is already beside the test executable";
    // Other suites may write into the build folder meanwhile, so only our own names are looked at.
    auto ours = [&folder] {
        std::vector<std::wstring> names;
        for (const std::wstring& name : Entries(folder))
            if (name.starts_with(L"ipgeo") || name == L".ziduruvoz") names.push_back(name);
        return names;
    };

    const std::wstring empty;
    // A missing and an empty USERPROFILE both lead to the executable's folder, where the file is
    // ipgeo.cache with no subfolder.
    for (const std::wstring* value : {static_cast<const std::wstring*>(nullptr), &empty}) {
        SetProfile(value);
        wchar_t path[GEO_PATH_UNITS];
        ASSERT_TRUE(GeoCachePath(path));
        EXPECT_EQ(std::wstring(path), file.wstring());

        GeoCache = {{L"1.1.1.1", L"澳大利亚\t\t"}};
        SaveGeoCache();
        EXPECT_EQ(ReadBytes(file), "1.1.1.1\t澳大利亚\t\t\r\n");
        GeoCache.clear();
        LoadGeoCache();
        EXPECT_EQ(GeoCache, (GeoMap{{L"1.1.1.1", L"澳大利亚\t\t"}}));

        std::error_code ignored;
        fs::remove(file, ignored);
        EXPECT_TRUE(ours().empty());
        // A path starting with a backslash names the root of the current drive; this checks that
        // the empty profile produced no .ziduruvoz folder there.
        EXPECT_FALSE(fs::exists(L"\\.ziduruvoz"));
    }
}

TEST_F(GeoCacheFile, UnusableFolderLeavesMemoryAndDiskAlone)
{
    struct Case {
        const char* name;
        std::wstring profile;
        bool blockFolder;
    };
    const Case cases[] = {
        {"parent missing", (profile / L"missing" / L"user").wstring(), false},
        {"file in place of the folder", profile.wstring(), true},
    };
    for (const Case& c : cases) {
        SetProfile(&c.profile);
        // A plain file takes the name the cache folder would need.
        if (c.blockFolder) WriteBytes(profile / L".ziduruvoz", "not a folder");
        GeoCache = {{L"1.1.1.1", L"澳大利亚\t\t"}};
        SaveGeoCache();
        LoadGeoCache();
        // Neither case may change the map, create the folder or a file, or overwrite the blocking
        // file.
        EXPECT_EQ(GeoCache, (GeoMap{{L"1.1.1.1", L"澳大利亚\t\t"}})) << c.name;
        if (c.blockFolder) {
            EXPECT_EQ(ReadBytes(profile / L".ziduruvoz"), "not a folder") << c.name;
            EXPECT_EQ(Entries(profile), std::vector<std::wstring>{L".ziduruvoz"}) << c.name;
        } else {
            EXPECT_TRUE(Entries(profile).empty()) << c.name;
        }
        std::error_code ignored;
        fs::remove(profile / L".ziduruvoz", ignored);
    }
}

TEST_F(GeoCacheFile, FailedSaveLeavesThePreviousFile)
{
    const fs::path folder = profile / L".ziduruvoz";
    fs::create_directories(folder);
    const std::string previous = "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\r\n";
    WriteBytes(CacheFile(), previous);
    GeoCache = {{L"2.2.2.2", L"新的\t\t"}};

    // Another program reading the file without letting it be deleted: writing in place would still
    // be allowed, replacing the file is not.
    HANDLE reader = CreateFileW(CacheFile().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // SaveGeoCache reports nothing here. The checks that follow show the old content is still in
    // place and no extra file is left beside it.
    SaveGeoCache();
    CloseHandle(reader);
    EXPECT_EQ(ReadBytes(CacheFile()), previous);
    EXPECT_EQ(Entries(folder), std::vector<std::wstring>{L"ipgeo.cache"});

    // A folder where the file should be cannot be replaced at all.
    fs::remove(CacheFile());
    // A folder with the cache file's name can be neither replaced nor read as the cache.
    fs::create_directory(CacheFile());
    SaveGeoCache();
    EXPECT_TRUE(fs::is_directory(CacheFile()));
    EXPECT_EQ(Entries(folder), std::vector<std::wstring>{L"ipgeo.cache"});
    // Loading from a folder changes nothing, so the map still holds the unsaved entry.
    LoadGeoCache();
    EXPECT_EQ(GeoCache, (GeoMap{{L"2.2.2.2", L"新的\t\t"}}));

    // Once nothing is in the way the next save writes the whole map.
    fs::remove(CacheFile());
    SaveGeoCache();
    // The map kept through the refused saves is written in full once nothing is in the way.
    EXPECT_EQ(ReadBytes(CacheFile()), "2.2.2.2\t新的\t\t\r\n");
}

}  // namespace
