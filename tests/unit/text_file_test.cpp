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

} // namespace
