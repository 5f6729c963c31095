#include "app/report.h"

#include <gtest/gtest.h>

TEST(Cells, JoinAndSplitRoundTrip)
{
    struct Case {
        std::vector<std::wstring> cells;
        std::wstring joined;
    };
    const Case cases[] = {
        {{L"a", L"", L"c"}, L"a\x1F\x1F" L"c"},
        {{L""}, L""},
        {{L"x", L""}, L"x\x1F"},
        {{L"序号", L"✅ 应答"}, L"序号\x1F✅ 应答"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinCells(c.cells), c.joined);
        EXPECT_EQ(SplitCells(c.joined), c.cells);
    }
}
