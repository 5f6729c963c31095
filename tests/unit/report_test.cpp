/*
 * Checks that a row's cells survive joining and splitting unchanged, and which errors from posting
 * to the window are worth retrying.
 */
#include "core/report.h"

#include <gtest/gtest.h>

TEST(Cells, JoinAndSplitRoundTrip)
{
    struct Case {
        std::vector<std::wstring> cells;
        std::wstring joined;
    };
    // U+001F separates cells, so an empty last cell leaves a trailing separator and one empty cell
    // joins to empty text, which must split back into one empty cell, not none. The first literal
    // is split in two because a hex escape would otherwise take the following c as another digit.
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

TEST(Posting, WaitsForRoomOnlyWhenTheQueueIsFullAndNobodyIsWaitingForThePoster)
{
    struct Case {
        DWORD error;
        bool stopping;
        bool onWindowThread;
        bool retry;
    };
    const Case cases[] = {
        {ERROR_NOT_ENOUGH_QUOTA, false, false, true},
        {ERROR_NOT_ENOUGH_QUOTA, true, false, false},   // the window may be joining this worker
        {ERROR_NOT_ENOUGH_QUOTA, false, true, false},   // nobody else would drain the queue
        {ERROR_INVALID_WINDOW_HANDLE, false, false, false},
        {ERROR_ACCESS_DENIED, false, false, false},
    };
    // Only a full queue is retried, and only when the worker is not stopping and is not the
    // window's own thread.
    for (const Case& c : cases)
        EXPECT_EQ(ShouldRetryPost(c.error, c.stopping, c.onWindowThread), c.retry)
            << c.error << " " << c.stopping << " " << c.onWindowThread;
}
