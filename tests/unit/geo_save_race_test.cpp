// Saving the cache while MTR and the geolocation worker both look addresses up: lookups answered
// from the store and new entries stored under the mutex, as the lookup does, on several threads,
// while one thread saves again and again and another reads the file the whole time. No save may
// lose an entry stored before it began, and nobody may ever see a partial file.
#include "geo/cache.h"
#include "tests/unit/temp_profile.h"
#include "geo/lookup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int WRITERS = 3;
constexpr int SAVES_WHILE_WRITING = 15;
constexpr int READS_WHILE_WRITING = 5;
constexpr int MAX_ENTRIES_PER_WRITER = 50000;
constexpr int SEEDED = 50;

std::wstring Key(int writer, int i) { return L"198.18." + std::to_wstring(writer) + L"." + std::to_wstring(i); }
std::wstring Value(int i) { return L"测试国 测试市" + std::to_wstring(i) + L"\t测试网络\tAS64500"; }
std::wstring SeededKey(int i) { return L"198.19.0." + std::to_wstring(i); }

std::wstring Widen(const std::string& bytes)
{
    if (bytes.empty()) return {};
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
    std::wstring text(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                        units);
    return text;
}

// The file as another program would read it: shared for reading, writing and deletion, so the
// reader never stands in the way of the save's replace. Empty when the file is not there (yet).
bool ReadShared(const fs::path& file, std::string& bytes)
{
    bytes.clear();
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(h);
    return true;
}

// Every line is "key TAB location TAB isp TAB as" ended by CR LF, with a value the writers or the
// seed stored for that key; returns the keys, or a failure saying what is wrong.
::testing::AssertionResult ParseComplete(const std::string& bytes, std::map<std::wstring, std::wstring>& entries)
{
    entries.clear();
    if (!bytes.empty() && !bytes.ends_with("\r\n"))
        return ::testing::AssertionFailure() << "file does not end in CR LF: ..." << bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 60));
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find("\r\n", start);
        std::string line = bytes.substr(start, end - start);
        start = end + 2;
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            return ::testing::AssertionFailure() << "stray line break in " << line;
        size_t tabs = std::count(line.begin(), line.end(), '\t');
        if (tabs != 3) return ::testing::AssertionFailure() << "line with " << tabs << " tabs: " << line;
        std::wstring text = Widen(line);
        size_t tab = text.find(L'\t');
        std::wstring key = text.substr(0, tab);
        std::wstring value = text.substr(tab + 1);
        if (!entries.emplace(key, value).second) return ::testing::AssertionFailure() << "key twice: " << line;
        if (value.find(L"测试国 测试市") != 0 || !value.ends_with(L"\t测试网络\tAS64500"))
            return ::testing::AssertionFailure() << "cut or foreign value: " << line;
    }
    return ::testing::AssertionSuccess();
}

using GeoSaveRace = TempProfileTest;

TEST_F(GeoSaveRace, SavesDuringLookupsLoseNothingAndNeverShowAPartialFile)
{
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        for (int i = 0; i < SEEDED; ++i) GeoCache[SeededKey(i)] = Value(i);
    }
    const fs::path file = profile / L".ziduruvoz" / L"ipgeo.cache";

    // published[w]: how many of writer w's entries are in the store for sure. The writers go on
    // until the saver has saved often enough, so saves and stores always overlap.
    std::atomic<int> published[WRITERS] = {};
    std::atomic<int> writersLeft{WRITERS};
    std::atomic<int> saves{0};
    std::atomic<int> reads{0};
    std::atomic<bool> saverDone{false};
    std::vector<std::string> lookupFaults(WRITERS);

    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; (saves.load() < SAVES_WHILE_WRITING || reads.load() < READS_WHILE_WRITING) &&
                            !saverDone.load() && i < MAX_ENTRIES_PER_WRITER;
                 ++i) {
                // What MTR and the geolocation worker do between stores: lookups answered without
                // the network, from the private rule and from the store.
                if (LookupGeo(L"10.0." + std::to_wstring(w) + L".1") != L"内网\t\t")
                    lookupFaults[w] = "private lookup";
                if (LookupGeo(SeededKey(i % SEEDED)) != Value(i % SEEDED)) lookupFaults[w] = "cached lookup";
                {
                    std::lock_guard<std::mutex> lock(GeoMutex);
                    GeoCache[Key(w, i)] = Value(i);
                }
                published[w].store(i + 1);
                // Paced so that a save, which writes the whole map, keeps up with the stores.
                if (i % 16 == 15) Sleep(1);
            }
            --writersLeft;
        });

    int savesWhileWriting = 0;
    std::string saverFault;
    std::thread saver([&] {
        std::string bytes;
        std::map<std::wstring, std::wstring> entries;
        for (;;) {
            bool last = writersLeft.load() == 0;
            int before[WRITERS];
            for (int w = 0; w < WRITERS; ++w) before[w] = published[w].load();
            SaveGeoCache();
            ++saves;
            if (!last) ++savesWhileWriting;
            if (!ReadShared(file, bytes)) {
                saverFault = "no file after a save";
                break;
            }
            ::testing::AssertionResult parsed = ParseComplete(bytes, entries);
            if (!parsed) {
                saverFault = parsed.message();
                break;
            }
            for (int i = 0; i < SEEDED && saverFault.empty(); ++i)
                if (!entries.count(SeededKey(i))) saverFault = "seeded entry lost";
            for (int w = 0; w < WRITERS && saverFault.empty(); ++w)
                for (int i = 0; i < before[w]; ++i)
                    if (entries[Key(w, i)] != Value(i)) {
                        saverFault = "entry stored before the save is missing from it";
                        break;
                    }
            if (!saverFault.empty() || last) break;
        }
        saverDone = true;
    });

    // Another program reading the file now and then sees one whole save or another, never a part,
    // and does not make a save go missing.
    std::string readerFault;
    std::thread reader([&] {
        std::string bytes;
        std::map<std::wstring, std::wstring> entries;
        while (!saverDone.load()) {
            if (ReadShared(file, bytes)) {
                ++reads;
                ::testing::AssertionResult parsed = ParseComplete(bytes, entries);
                if (!parsed) {
                    readerFault = parsed.message();
                    break;
                }
                if (!bytes.empty() && entries.size() < static_cast<size_t>(SEEDED)) {
                    readerFault = "a save without the seeded entries";
                    break;
                }
            }
            // Readers come and go; one that never lets go is the locked-file case.
            Sleep(15);
        }
    });

    for (std::thread& t : writers) t.join();
    saver.join();
    reader.join();

    for (const std::string& fault : lookupFaults) EXPECT_EQ(fault, "");
    EXPECT_EQ(saverFault, "") << "after " << saves << " saves";
    EXPECT_EQ(readerFault, "") << "after " << reads << " reads";
    // The race was real: saves ran while entries were being stored, and the reader saw files.
    EXPECT_GE(savesWhileWriting, 2);
    EXPECT_LT(published[0].load(), MAX_ENTRIES_PER_WRITER);
    EXPECT_GE(reads.load(), READS_WHILE_WRITING);

    std::string bytes;
    ASSERT_TRUE(ReadShared(file, bytes));
    std::map<std::wstring, std::wstring> entries;
    ASSERT_TRUE(ParseComplete(bytes, entries));
    size_t stored = SEEDED;
    for (int w = 0; w < WRITERS; ++w) {
        stored += static_cast<size_t>(published[w].load());
        for (int i = 0; i < published[w].load(); ++i) ASSERT_EQ(entries[Key(w, i)], Value(i)) << w << " " << i;
    }
    EXPECT_EQ(entries.size(), stored);
    // No temporary file is left beside the cache.
    EXPECT_EQ(std::distance(fs::directory_iterator(profile / L".ziduruvoz"), fs::directory_iterator()), 1);
}

// A second copy of the program loading the cache (or a virus scanner) holds the file open for a
// moment, sharing it fully as the program's own reader does; a save meanwhile must still land.
TEST_F(GeoSaveRace, SaveWhileAnotherReaderHoldsTheFileStillLands)
{
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        GeoCache[SeededKey(1)] = Value(1);
    }
    SaveGeoCache();
    const fs::path file = profile / L".ziduruvoz" / L"ipgeo.cache";
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        GeoCache[SeededKey(2)] = Value(2);
    }
    std::thread saver(SaveGeoCache);
    Sleep(150);
    CloseHandle(held);
    saver.join();

    std::string bytes;
    ASSERT_TRUE(ReadShared(file, bytes));
    std::map<std::wstring, std::wstring> entries;
    ASSERT_TRUE(ParseComplete(bytes, entries));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[SeededKey(2)], Value(2));
    EXPECT_EQ(std::distance(fs::directory_iterator(profile / L".ziduruvoz"), fs::directory_iterator()), 1);
}

// At log-off the window thread saves while the geolocation worker may be saving the end of its
// run: whoever stored an entry and then saved finds it in the file once the save returns.
TEST_F(GeoSaveRace, SavesFromSeveralThreadsAtOnceEachLeaveWhatTheyStored)
{
    constexpr int SAVERS = 3;
    constexpr int ROUNDS = 12;
    const fs::path file = profile / L".ziduruvoz" / L"ipgeo.cache";
    std::vector<std::string> faults(SAVERS);
    std::vector<std::thread> savers;
    for (int w = 0; w < SAVERS; ++w)
        savers.emplace_back([&, w] {
            std::string bytes;
            std::map<std::wstring, std::wstring> entries;
            for (int i = 0; i < ROUNDS && faults[w].empty(); ++i) {
                {
                    std::lock_guard<std::mutex> lock(GeoMutex);
                    GeoCache[Key(w, i)] = Value(i);
                }
                SaveGeoCache();
                ::testing::AssertionResult parsed = ::testing::AssertionFailure() << "no file";
                if (ReadShared(file, bytes)) parsed = ParseComplete(bytes, entries);
                if (!parsed)
                    faults[w] = parsed.message();
                else if (entries[Key(w, i)] != Value(i))
                    faults[w] = "an entry stored before the save is missing after it";
            }
        });
    for (std::thread& t : savers) t.join();
    for (int w = 0; w < SAVERS; ++w) EXPECT_EQ(faults[w], "") << "saver " << w;
    const fs::path folder = profile / L".ziduruvoz";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

} // namespace
