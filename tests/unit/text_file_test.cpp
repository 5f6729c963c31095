// Whole-or-nothing writes, on which the cache file and the lists' export both rely.
#include "core/text_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        folder = fs::path(temp) / (L"zd-whole-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static std::string Read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().wstring());
        return names;
    }

    fs::path folder;
};

TEST_F(WholeFile, WritesANewFileOrReplacesTheOldOneAndLeavesNoTemporaryFile)
{
    const fs::path file = folder / L"导出.csv";
    const fs::path temp = folder / L"~zd.tmp";
    for (const std::string& bytes : {std::string("\xEF\xBB\xBF" "a,b\r\n"), std::string(3 << 20, 'x'), std::string()}) {
        ASSERT_EQ(WriteFileWhole(file.c_str(), temp.c_str(), bytes), 0u);
        EXPECT_EQ(Read(file), bytes);
        EXPECT_EQ(Names(), std::vector<std::wstring>{L"导出.csv"});
    }
}

TEST_F(WholeFile, AFailureGivesTheErrorAndLeavesTheFolderAsItWas)
{
    const fs::path file = folder / L"old.csv";
    std::ofstream(file, std::ios::binary) << "old";

    // No such folder: nothing can be created.
    const fs::path missing = folder / L"missing" / L"new.csv";
    EXPECT_EQ(WriteFileWhole(missing.c_str(), (folder / L"missing" / L"~zd.tmp").c_str(), "new"),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // Held open by another program that shares nothing: the replace is tried again for a while,
    // then given up; the old content stays and the temporary file goes.
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const DWORD error = WriteFileWhole(file.c_str(), (folder / L"~zd.tmp").c_str(), "new");
    CloseHandle(holder);
    EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"old.csv"});
}

// The export's way: a file the user chose is replaced in place, a new file is made as before, and
// whatever fails leaves the old file as it was, with nothing left beside it.
TEST_F(WholeFile, ReplacingInPlaceLeavesTheOldFileOnFailureAndNothingBesideIt)
{
    const fs::path file = folder / L"结果.csv";
    const fs::path temp = folder / L"~zd.tmp";
    const fs::path backup = folder / L"~zd.bak";
    auto replace = [&](const std::string& bytes) {
        return WriteFileReplacing(file.c_str(), temp.c_str(), backup.c_str(), bytes);
    };

    ASSERT_EQ(replace("first"), 0u);
    EXPECT_EQ(Read(file), "first");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"结果.csv"});

    // An existing file goes through ReplaceFileW and its backup name, which is gone afterwards.
    // (That ReplaceFileW keeps the old file's attributes and ACL is its documented contract on
    // Windows; Wine 8 drops them, so it is not asserted here.)
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(replace("second"), 0u);
    EXPECT_EQ(Read(file), "second");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"结果.csv"});

    // Open in another program that shares nothing: given up after a while, with an error the
    // box tells as "in use", and the old content stays.
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const DWORD error = replace("third");
    CloseHandle(holder);
    EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
                error == ERROR_ACCESS_DENIED)
        << error;
    EXPECT_EQ(Read(file), "second");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"结果.csv"});

    // The new content cannot even be written: the old file is not touched.
    const fs::path nowhere = folder / L"missing" / L"~zd.tmp";
    EXPECT_EQ(WriteFileReplacing(file.c_str(), nowhere.c_str(), backup.c_str(), "fourth"),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Read(file), "second");
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"结果.csv"});
}

// After a failed ReplaceFileW the old file is wherever the failure left it; it always ends under
// its own name, and its only copy is never removed.
TEST(ReplaceRepair, PutsTheOldFileBackAndRemovesOnlyASpareBackup)
{
    struct Case {
        bool targetExists;
        bool backupExists;
        bool restore;
        bool remove;
    };
    const Case cases[] = {
        {true, false, false, false},  // nothing was moved (most failures)
        {true, true, false, true},    // a backup beside the old file: a spare copy
        {false, true, true, false},   // the old file left under the backup name
        {false, false, false, false}, // nothing to restore from
    };
    for (const Case& c : cases) {
        const ReplaceRepair r = RepairAfterFailedReplace(c.targetExists, c.backupExists);
        EXPECT_EQ(r.restoreBackup, c.restore) << c.targetExists << c.backupExists;
        EXPECT_EQ(r.removeBackup, c.remove) << c.targetExists << c.backupExists;
    }
}

} // namespace
