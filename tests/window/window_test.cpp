// The real main window, created in this process: reports posted to it, its lists, columns,
// status line, layout and row colours.
#include "core/report.h"
#include "core/tools.h"
#include "app/clipboard_export.h"
#include "app/scale.h"
#include "app/ui.h"
#include "app/window.h"
#include "targets/targets.h"
#include "tests/support/failing_new.h"

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Handle of the one main window that every test in the suite shares. It is created once and never
// destroyed here, so each test sees the lists, tab, size and font left by the tests before it and
// must reset what it relies on.
HWND Window = nullptr;
// Captured right after creation, before the window is shown or any message is pumped, so it holds
// only what creation itself put on the status line.
std::wstring StatusAtStartUp;

// Drains every message now queued for this thread, including any that handlers post while it runs,
// and returns as soon as the queue is empty. Rows and statuses posted with PostRow and PostStatus
// are applied only when this runs. It never waits, so a timer that is not yet due is not handled.
void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Keeps handling messages for a while, timers included.
void PumpFor(DWORD ms)
{
    // Each round waits up to 10 ms for new input, which lets due timers be generated and handled.
    // The final Pump handles whatever arrived just before the deadline.
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        Pump();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    Pump();
}

// Text longer than 1023 units comes back cut short. The buffer starts zeroed, so a failed read
// gives an empty string.
std::wstring WindowText(HWND window)
{
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return text;
}

int RowCount(int tool) { return static_cast<int>(SendMessageW(ResultList(tool), LVM_GETITEMCOUNT, 0, 0)); }

// Reads one cell through LVM_GETITEMTEXTW with a 512-unit buffer, so longer texts are cut short.
// The buffer starts zeroed, so a cell that was never set reads as empty.
std::wstring Cell(HWND list, int row, int column)
{
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 512;
    SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
}

// Reads the first `columns` cells of a row so that a whole row can be compared against one vector
// in a single expectation.
std::vector<std::wstring> Row(int tool, int row, int columns)
{
    std::vector<std::wstring> cells;
    for (int c = 0; c < columns; ++c) cells.push_back(Cell(ResultList(tool), row, c));
    return cells;
}

// The list view has no message that counts its columns, so the count is taken from its header
// control.
int ColumnCount(HWND list)
{
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    return static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
}

std::wstring ColumnTitle(HWND list, int column)
{
    wchar_t text[128] = {};
    LVCOLUMNW info{};
    info.mask = LVCF_TEXT;
    info.pszText = text;
    info.cchTextMax = 128;
    SendMessageW(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&info));
    return text;
}

// As a user's click on a tab does it: the tab control changes and tells its parent.
void SelectTabAsUser(int tool)
{
    // TCM_SETCURSEL changes the tab without sending TCN_SELCHANGE. The test therefore builds that
    // notification itself, with idFrom 0, and sends it to the main window, as the tab control
    // would after a click.
    SendMessageW(TabControl(), TCM_SETCURSEL, tool, 0);
    NMHDR header{TabControl(), 0, static_cast<UINT>(TCN_SELCHANGE)};
    SendMessageW(Window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
}

void ResetList(int tool)
{
    // Column set for each tool: tools 0 and 1 share set 0, and tools 2, 3 and 4 use sets 1, 2 and
    // 3. SetColumns also removes every row, so this both clears a list and restores its columns.
    // `tool` must lie in 0..TOOL_COUNT-1.
    const int sets[TOOL_COUNT] = {0, 0, 1, 2, 3};
    SetColumns(ResultList(tool), sets[tool]);
}

class MainWindowTest : public ::testing::Test {
protected:
    // The guard on Window creates the window only once per process. Common controls are registered
    // first so that the list-view and tab classes exist when the window builds its children. The
    // status text is read before ShowWindow and Pump so it reflects creation alone.
    static void SetUpTestSuite()
    {
        if (Window) return;
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES};
        InitCommonControlsEx(&controls);
        Window = CreateMainWindow(GetModuleHandleW(nullptr));
        StatusAtStartUp = WindowText(StatusLine());
        ShowWindow(Window, SW_SHOWNORMAL);
        UpdateWindow(Window);
        Pump();
    }
};

TEST_F(MainWindowTest, StartsWithItsStatusTextLabelsPortAndColumns)
{
    ASSERT_NE(Window, nullptr);
    EXPECT_EQ(StatusAtStartUp, STARTUP_STATUS_TEXT);
    EXPECT_EQ(WindowText(PortField()), L"3389");
    EXPECT_EQ(WindowText(TargetField()), L"");
    const wchar_t* const labels[TOOL_COUNT] = {L"▶ Ping", L"▶ TCPing", L"▶ MTR", L"▶ 批量Ping", L"▶ 归属地"};
    // Expected column counts per tool. They follow the sets chosen in ResetList: set 0 has 5
    // columns, set 1 has 8, set 2 has 6 and set 3 has 4.
    const int columns[TOOL_COUNT] = {5, 5, 8, 6, 4};
    for (int tool = 0; tool < TOOL_COUNT; ++tool) {
        EXPECT_EQ(WindowText(ToolButton(tool)), labels[tool]);
        EXPECT_EQ(ColumnCount(ResultList(tool)), columns[tool]);
        // Each result list is a child of the tab control, not of the main window. This is why list
        // notifications reach the window through the tab control.
        EXPECT_EQ(GetParent(ResultList(tool)), TabControl());
    }
    EXPECT_EQ(SendMessageW(TabControl(), TCM_GETITEMCOUNT, 0, 0), TOOL_COUNT);
}

TEST_F(MainWindowTest, RowsFromSeveralThreadsKeepEachThreadsOrder)
{
    // A hidden list: appending to the visible one repaints at every row, which is slow here.
    SelectTabAsUser(0);
    // List 3 stays hidden while tab 0 is selected.
    ResetList(3);
    constexpr int THREADS = 3;
    constexpr int ROWS = 60;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([t] {
            // Each thread posts its own rows from outside the window's thread. The first cell is
            // the thread's index and the second is its sequence number, so the order within each
            // thread can be checked after the rows interleave.
            for (int i = 0; i < ROWS; ++i) PostRow(3, ROW_APPEND, {std::to_wstring(t), std::to_wstring(i)});
        });
    for (std::thread& poster : posters) poster.join();
    // A single Pump after all threads have joined, so every posted row is already queued.
    Pump();
    ASSERT_EQ(RowCount(3), THREADS * ROWS);
    // next[t] is the sequence number expected from thread t. Rows from different threads may mix
    // in any order, but each thread's rows must read 0, 1, 2 and so on.
    int next[THREADS] = {};
    for (int row = 0; row < THREADS * ROWS; ++row) {
        const int t = std::stoi(Cell(ResultList(3), row, 0));
        EXPECT_EQ(Cell(ResultList(3), row, 1), std::to_wstring(next[t])) << "row " << row;
        ++next[t];
    }
}

TEST_F(MainWindowTest, AppendedCellsArriveAsPosted)
{
    struct Case {
        std::vector<std::wstring> posted;
        std::vector<std::wstring> shown; // the first five columns of list 0
    };
    // Cases: missing cells show as empty, an empty cell stays empty, and a sixth cell past the
    // last of the five columns is dropped.
    const Case cases[] = {
        {{L"a", L"", L"c"}, {L"a", L"", L"c", L"", L""}},
        {{L""}, {L"", L"", L"", L"", L""}},
        {{L"1", L"✅ 应答", L"12", L"198.18.0.1", L"丢 0"}, {L"1", L"✅ 应答", L"12", L"198.18.0.1", L"丢 0"}},
        {{L"x", L"y", L"z", L"w", L"v", L"past the last column"}, {L"x", L"y", L"z", L"w", L"v"}},
    };
    // Clears list 0 so that the rows index from 0 in case order.
    ResetList(0);
    for (const Case& c : cases) PostRow(0, ROW_APPEND, c.posted);
    Pump();
    ASSERT_EQ(RowCount(0), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Row(0, static_cast<int>(i), 5), cases[i].shown);
}

TEST_F(MainWindowTest, ARowShowsAtMostTwelveCells)
{
    // The extra columns inserted below are removed again by the ResetList at the end, which the
    // final check confirms.
    HWND list = ResultList(1);
    ResetList(1);
    // Enough columns to see a thirteenth cell if it were set.
    for (int c = 5; c < 14; ++c) {
        // Columns 5 to 13 are inserted, giving 14 in all, so a thirteenth cell would have a column
        // to show in.
        LVCOLUMNW column{};
        column.mask = LVCF_WIDTH | LVCF_TEXT;
        column.cx = 30;
        column.pszText = const_cast<wchar_t*>(L"extra");
        SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
    }
    std::vector<std::wstring> cells;
    for (int c = 0; c < 13; ++c) cells.push_back(L"c" + std::to_wstring(c));
    PostRow(1, ROW_APPEND, cells);
    // Rewriting in place is capped the same way.
    std::vector<std::wstring> rewritten;
    for (int c = 0; c < 13; ++c) rewritten.push_back(L"r" + std::to_wstring(c));
    // Row 1 is appended first, so the rewrite of row index 1 that follows hits an existing row.
    // Posted messages are handled in order.
    PostRow(1, ROW_APPEND, {L"second"});
    PostRow(1, 1, rewritten);
    Pump();
    ASSERT_EQ(RowCount(1), 2);
    // Expected: cells c0 to c11 and then an empty thirteenth cell. Thirteen cells were posted and
    // twelve are kept.
    std::vector<std::wstring> expected(cells.begin(), cells.begin() + 12);
    expected.push_back(L"");
    EXPECT_EQ(Row(1, 0, 13), expected);
    std::vector<std::wstring> expectedRewrite(rewritten.begin(), rewritten.begin() + 12);
    expectedRewrite.push_back(L"");
    EXPECT_EQ(Row(1, 1, 13), expectedRewrite);
    ResetList(1);
    EXPECT_EQ(ColumnCount(list), 5);
}

TEST_F(MainWindowTest, RowsByKeyRewriteInPlaceOrAppend)
{
    // 32 units. longKeyOther matches it in the first 31 units and differs only in the 32nd, so a
    // key cut to 31 units could not tell the two apart.
    const std::wstring longKey(32, L'k');
    const std::wstring longKeyOther = std::wstring(31, L'k') + L'z';
    struct Step {
        std::vector<std::wstring> posted;
        std::vector<std::vector<std::wstring>> rowsAfter; // first three cells of every row
    };
    const Step steps[] = {
        {{L"1", L"198.18.0.1", L"0%"}, {{L"1", L"198.18.0.1", L"0%"}}},
        {{L"2", L"198.18.1.1"}, {{L"1", L"198.18.0.1", L"0%"}, {L"2", L"198.18.1.1", L""}}},
        // Same key: rewritten in place; cells not given stay as they were.
        {{L"1", L"198.18.0.9"}, {{L"1", L"198.18.0.9", L"0%"}, {L"2", L"198.18.1.1", L""}}},
        {{L"2", L"*", L"100%"}, {{L"1", L"198.18.0.9", L"0%"}, {L"2", L"*", L"100%"}}},
        // Case matters.
        {{L"a", L"x"}, {{L"1", L"198.18.0.9", L"0%"}, {L"2", L"*", L"100%"}, {L"a", L"x", L""}}},
        {{L"A", L"y"}, {{L"1", L"198.18.0.9", L"0%"}, {L"2", L"*", L"100%"}, {L"a", L"x", L""}, {L"A", L"y", L""}}},
        {{L"a", L"z"}, {{L"1", L"198.18.0.9", L"0%"}, {L"2", L"*", L"100%"}, {L"a", L"z", L""}, {L"A", L"y", L""}}},
    };
    // Each step is checked after its own Pump, so the rows of one step must be applied before the
    // next is posted. The key is the first cell, and its comparison is case-sensitive.
    ResetList(2);
    for (const Step& step : steps) {
        PostRow(2, ROW_BY_KEY, step.posted);
        Pump();
        ASSERT_EQ(RowCount(2), static_cast<int>(step.rowsAfter.size()));
        for (size_t r = 0; r < step.rowsAfter.size(); ++r)
            EXPECT_EQ(Row(2, static_cast<int>(r), 3), step.rowsAfter[r]);
    }
    // Keys longer than 31 units are read back cut short, so they never match and always append.
    PostRow(2, ROW_BY_KEY, {longKey, L"1"});
    PostRow(2, ROW_BY_KEY, {longKey, L"2"});
    PostRow(2, ROW_BY_KEY, {longKeyOther, L"3"});
    Pump();
    // Four rows from the steps plus three appended long-key rows makes 7. Rows 4, 5 and 6 carry
    // "1", "2" and "3".
    ASSERT_EQ(RowCount(2), 7);
    EXPECT_EQ(Cell(ResultList(2), 4, 1), L"1");
    EXPECT_EQ(Cell(ResultList(2), 5, 1), L"2");
    EXPECT_EQ(Cell(ResultList(2), 6, 1), L"3");
    // A key of exactly 31 units still matches.
    const std::wstring key31(31, L'q');
    PostRow(2, ROW_BY_KEY, {key31, L"old"});
    PostRow(2, ROW_BY_KEY, {key31, L"new"});
    Pump();
    // The two posts with key31 produce one row, the eighth, which ends with the newer cell.
    ASSERT_EQ(RowCount(2), 8);
    EXPECT_EQ(Cell(ResultList(2), 7, 1), L"new");
}

TEST_F(MainWindowTest, AppendScrollsToTheNewRowButKeyedRewriteDoesNot)
{
    SelectTabAsUser(0);
    Pump();
    HWND list = ResultList(0);
    ResetList(0);
    constexpr int ROWS = 60;
    for (int i = 0; i < ROWS; ++i) PostRow(0, ROW_APPEND, {std::to_wstring(i), L"r"});
    Pump();
    // The page must hold fewer than ROWS rows. Otherwise the list could not scroll and the checks
    // below would prove nothing.
    const int perPage = static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
    ASSERT_GT(perPage, 0);
    ASSERT_LT(perPage, ROWS);
    const int top = static_cast<int>(SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
    EXPECT_GE(top + perPage, ROWS) << "the last row is visible";

    // Scrolls back to the top, so the next check can tell whether the keyed rewrite of row 50
    // scrolls the list.
    SendMessageW(list, LVM_ENSUREVISIBLE, 0, FALSE);
    Pump();
    ASSERT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 0);
    // Key "50" matches the first cell of row 50, since the rows were posted with first cells 0 to
    // 59.
    PostRow(0, ROW_BY_KEY, {L"50", L"rewritten"});
    Pump();
    EXPECT_EQ(RowCount(0), ROWS);
    EXPECT_EQ(Cell(list, 50, 1), L"rewritten");
    EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 0);
}

// A stream of rows into the visible list, with rows for a hidden list mixed in: the window keeps
// up (repainting after every row took about 20 ms a row here), every row arrives, the visible list
// ends scrolled to its last row, and only the selected tool's list is shown afterwards.
TEST_F(MainWindowTest, ABurstOfRowsIsAppliedQuicklyAndLeavesOnlyTheSelectedListShown)
{
    SelectTabAsUser(0);
    Pump();
    ResetList(0);
    ResetList(1);
    constexpr int ROWS = 2000;
    for (int i = 0; i < ROWS; ++i) {
        PostRow(0, ROW_APPEND, {std::to_wstring(i), L"✅ 应答", L"12", L"198.18.3.2", L"丢 0 · 均 12"});
        // Every 100th row also goes to hidden list 1: rows 0, 100 and so on up to 1900, which is
        // 20 rows.
        if (i % 100 == 0) PostRow(1, ROW_APPEND, {std::to_wstring(i)});
    }
    // Posted after all rows, so a matching status line shows that the whole queue was handled.
    PostStatus(0, L"burst done");
    const ULONGLONG start = GetTickCount64();
    Pump();
    const ULONGLONG took = GetTickCount64() - start;
    // The timing covers only the Pump, not the posting loop above it.
    EXPECT_LT(took, 10000u) << "applying " << ROWS << " rows took " << took << " ms";

    HWND list = ResultList(0);
    ASSERT_EQ(RowCount(0), ROWS);
    ASSERT_EQ(RowCount(1), ROWS / 100);
    EXPECT_EQ(Cell(list, ROWS - 1, 0), std::to_wstring(ROWS - 1));
    const int perPage = static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
    const int top = static_cast<int>(SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
    EXPECT_GE(top + perPage, ROWS) << "the last row is visible";
    EXPECT_EQ(WindowText(StatusLine()), L"burst done");
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        EXPECT_EQ(IsWindowVisible(ResultList(tool)) != 0, tool == 0) << tool;

    // A tab change in the middle of a burst: the list left behind must not stay on screen.
    for (int i = 0; i < 200; ++i) PostRow(0, ROW_APPEND, {L"more"});
    // Handles at most 50 of the 200 new rows before the tab changes, so the switch lands while
    // rows for list 0 are still queued.
    MSG msg;
    for (int handled = 0; handled < 50 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++handled)
        DispatchMessageW(&msg);
    SelectTabAsUser(1);
    Pump();
    EXPECT_EQ(RowCount(0), ROWS + 200);
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        EXPECT_EQ(IsWindowVisible(ResultList(tool)) != 0, tool == 1) << tool;
    // Puts tab 0 back for the tests that follow.
    SelectTabAsUser(0);
    Pump();
}

// The last report of a burst handled while another message waits behind it: the list must still
// be repainted and scrolled once the queue is empty, without any further report.
TEST_F(MainWindowTest, AHeldListIsReleasedWhenTheQueueEmptiesWhateverCameLast)
{
    SelectTabAsUser(0);
    Pump();
    ResetList(0);
    HWND list = ResultList(0);
    constexpr int ROWS = 60;
    for (int i = 0; i < ROWS; ++i) PostRow(0, ROW_APPEND, {std::to_wstring(i), L"r"});
    // Posted after the last row, so the last report is not the last message in the queue when it
    // is handled.
    PostMessageW(Window, WM_NULL, 0, 0);
    Pump();
    // Gives the window time, with timers handled, to finish showing the list without any further
    // report.
    PumpFor(400);
    const int perPage = static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
    const int top = static_cast<int>(SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
    EXPECT_GE(top + perPage, ROWS) << "the last row is visible";
}

namespace {

// Answers the next message box of the window with OK from another thread (it is modal on this
// one) and keeps its text.
class BoxAnswerer {
public:
    // The thread polls every 20 ms for up to 10 s for a standard dialog window owned by Window. It
    // then keeps the text of its item 0xFFFF and posts IDOK to close it. The thread returns after
    // answering one box, or on timeout, or once done_ is set.
    BoxAnswerer()
        : thread_([this] {
              const ULONGLONG deadline = GetTickCount64() + 10000;
              while (!done_ && GetTickCount64() < deadline) {
                  HWND box = FindWindowW(L"#32770", nullptr);
                  // Visible only once its text is set: a box just created may still be empty.
                  if (box && GetWindow(box, GW_OWNER) == Window && IsWindowVisible(box)) {
                      wchar_t text[256] = {};
                      GetDlgItemTextW(box, 0xFFFF, text, 256);
                      text_ = text;
                      // The message is posted, not sent, so this thread never blocks on the modal
                      // loop that runs on the test's thread.
                      PostMessageW(box, WM_COMMAND, IDOK, 0);
                      return;
                  }
                  Sleep(20);
              }
          })
    {
    }
    // Joins the thread, so an object that leaves scope never leaves a thread running.
    ~BoxAnswerer() { Finish(); }
    // Joins before reading. The join makes the thread's write of text_ visible here, and the
    // result is empty if no box appeared.
    std::wstring Text()
    {
        Finish();
        return text_;
    }

    void Finish()
    {
        // Stops the polling when no box came. When the thread has already answered, it has
        // returned and the join is immediate.
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Atomic because the polling thread reads it while the test thread sets it.
    std::atomic<bool> done_{false};
    std::wstring text_;
    // Declared last, so done_ and text_ are constructed before the thread starts and touches them,
    // since members are initialised in declaration order.
    std::thread thread_;
};

void PressToolButton(int tool)
{
    // Acts like a click: BN_CLICKED from control ID 1001 + tool, the same ID that DrawButton uses
    // for the tool's button.
    SendMessageW(Window, WM_COMMAND, MAKEWPARAM(1001 + tool, BN_CLICKED),
                 reinterpret_cast<LPARAM>(ToolButton(tool)));
}

} // namespace

// Out of memory for the worker's own copy of a long list: the tool stays idle and says why, as
// when no thread can be had; afterwards it starts, and its stop never waits on the worker.
TEST_F(MainWindowTest, AStartWithoutMemoryForTheWorkersCopyLeavesTheToolIdle)
{
    // Private addresses are answered without any network.
    const std::wstring list = L"10.0.0.0/20";
    // The tool reads its targets from this field when its button is pressed.
    SetWindowTextW(TargetField(), list.c_str());
    // 64 KiB. Only allocations at least this large are meant to be failed, which leaves small ones
    // alone.
    constexpr size_t BIG = 64 * 1024;
    // This first pass, armed at a count of 1 << 30 that building the list never reaches, returns
    // how many large allocations the list needs. The second pass arms at that count, so the
    // allocation after the list's own is the one that fails.
    ArmAllocationFailure(BIG, 1 << 30);
    BuildTargetList(list);
    const int listAllocations = DisarmAllocationFailure();

    // The list itself is built; the next large allocation is the worker's copy of it.
    std::wstring box;
    {
        // Created before the press. The error box is modal, so PressToolButton returns only after
        // the answerer closes it.
        BoxAnswerer answerer;
        ArmAllocationFailure(BIG, listAllocations);
        PressToolButton(TOOL_GEO);
        // Disarmed right away, so nothing after the start attempt fails.
        DisarmAllocationFailure();
        box = answerer.Text();
    }
    EXPECT_EQ(box, L"无法启动工作线程, 请稍后再试");
    EXPECT_FALSE(RunningFlags[TOOL_GEO]);
    EXPECT_EQ(WindowText(ToolButton(TOOL_GEO)), L"▶ 归属地");

    // With no failure armed, the same press now starts the tool and flips its label.
    PressToolButton(TOOL_GEO);
    ASSERT_TRUE(RunningFlags[TOOL_GEO]);
    EXPECT_EQ(WindowText(ToolButton(TOOL_GEO)), L"⏹ 归属地");
    // This third press stops the tool. The loop below pumps until the worker's last message clears
    // the flag, waiting at most 10 s.
    PressToolButton(TOOL_GEO);
    // Returned at once; the tool is stopping until its worker's last message.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (RunningFlags[TOOL_GEO] && GetTickCount64() < deadline) PumpFor(20);
    EXPECT_FALSE(RunningFlags[TOOL_GEO]);
    EXPECT_EQ(WindowText(ToolButton(TOOL_GEO)), L"▶ 归属地");
    Pump();
    EXPECT_EQ(WindowText(StatusLine()), L"归属地 已停止");
    // Leave the tool as the other cases expect it.
    StatusTexts[TOOL_GEO] = L"就绪";
    ResetList(TOOL_GEO);
    SelectTabAsUser(0);
    Pump();
}

TEST_F(MainWindowTest, RowsForUnknownToolsAreDropped)
{
    for (int tool = 0; tool < TOOL_COUNT; ++tool) ResetList(tool);
    PostRow(0, ROW_APPEND, {L"kept"});
    // Tool numbers outside 0..TOOL_COUNT-1, including 0xFFFF and -1, each with append, keyed and
    // row-0 modes. None of them may reach any list.
    for (int tool : {5, 6, 0xFFFF, -1})
        for (int row : {ROW_APPEND, ROW_BY_KEY, 0}) PostRow(tool, row, {L"x", L"y"});
    Pump();
    EXPECT_EQ(RowCount(0), 1);
    EXPECT_EQ(Cell(ResultList(0), 0, 0), L"kept");
    for (int tool = 1; tool < TOOL_COUNT; ++tool) EXPECT_EQ(RowCount(tool), 0) << tool;
}

TEST_F(MainWindowTest, SetRowPastTheEndChangesNothing)
{
    ResetList(3);
    // One row exists, so index 1 is past the end and index 0 is a rewrite. The rewrite gives only
    // one cell, so the second cell keeps its old text.
    PostRow(3, ROW_APPEND, {L"198.18.0.1", L"在线"});
    PostRow(3, 1, {L"198.18.0.2", L"在线"});
    PostRow(3, 0, {L"198.18.0.3"});
    Pump();
    ASSERT_EQ(RowCount(3), 1);
    EXPECT_EQ(Row(3, 0, 2), (std::vector<std::wstring>{L"198.18.0.3", L"在线"}));
}

TEST_F(MainWindowTest, StatusLinesAreRememberedPerTool)
{
    // Tool 4 reports nothing in this suite, so its tab shows the initial text.
    SelectTabAsUser(4);
    // No Pump is needed. Selecting a tab goes through SendMessage, and the stored line is shown
    // during that call.
    EXPECT_EQ(WindowText(StatusLine()), L"就绪");

    SelectTabAsUser(0);
    PostStatus(0, L"Ping 已发送 1 次");
    Pump();
    EXPECT_EQ(WindowText(StatusLine()), L"Ping 已发送 1 次");
    PostStatus(2, L"MTR 第 3 轮");
    PostStatus(3, L"批量Ping 进度 1/2");
    Pump();
    EXPECT_EQ(WindowText(StatusLine()), L"Ping 已发送 1 次") << "a hidden tool's line is not shown";
    SelectTabAsUser(2);
    EXPECT_EQ(WindowText(StatusLine()), L"MTR 第 3 轮");
    EXPECT_TRUE(IsWindowVisible(ResultList(2)));
    for (int tool : {0, 1, 3, 4}) EXPECT_FALSE(IsWindowVisible(ResultList(tool))) << tool;
    SelectTabAsUser(3);
    EXPECT_EQ(WindowText(StatusLine()), L"批量Ping 进度 1/2");
    SelectTabAsUser(0);
    EXPECT_EQ(WindowText(StatusLine()), L"Ping 已发送 1 次");
    // Tool 7 is unknown. Its status is dropped and the visible line stays unchanged.
    PostStatus(7, L"nobody");
    Pump();
    EXPECT_EQ(WindowText(StatusLine()), L"Ping 已发送 1 次");
}

TEST_F(MainWindowTest, SetColumnsLeavesOnlyTheNewColumnsAndNoRows)
{
    struct Case {
        int set;
        std::vector<std::wstring> titles;
    };
    // Sets 9 and -1 lie outside 0..3, and both show the same columns as set 0.
    const Case cases[] = {
        {0, {L"序号", L"结果", L"延迟 ms", L"来源", L"统计"}},
        {1, {L"TTL", L"跳点", L"丢包", L"均 ms", L"最好", L"最差", L"最近", L"归属地 / 运营商 (AS)"}},
        {2, {L"IP", L"状态", L"丢包", L"均 ms", L"最好", L"最差"}},
        {3, {L"IP", L"归属地", L"运营商", L"AS 号"}},
        {9, {L"序号", L"结果", L"延迟 ms", L"来源", L"统计"}},
        {-1, {L"序号", L"结果", L"延迟 ms", L"来源", L"统计"}},
    };
    HWND list = ResultList(4);
    for (const Case& c : cases) {
        // Set 1, with its 8 columns, is applied first, so every case starts from a different
        // column set and two rows.
        SetColumns(list, 1);
        PostRow(4, ROW_APPEND, {L"a", L"b"});
        PostRow(4, ROW_APPEND, {L"c", L"d"});
        Pump();
        ASSERT_EQ(RowCount(4), 2);
        SetColumns(list, c.set);
        EXPECT_EQ(RowCount(4), 0) << c.set;
        ASSERT_EQ(ColumnCount(list), static_cast<int>(c.titles.size())) << c.set;
        for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(ColumnTitle(list, static_cast<int>(i)), c.titles[i]);
    }
    ResetList(4);
}

TEST_F(MainWindowTest, ResizingKeepsTheInputRowAndFillsTheRest)
{
    for (const SIZE size : {SIZE{1180, 680}, SIZE{700, 400}, SIZE{1300, 820}}) {
        // Sizes are given for the whole window, and the checks below use the client area. The last
        // size, 1300x820, stays in place for the next tests until one resizes.
        MoveWindow(Window, 0, 0, size.cx, size.cy, TRUE);
        Pump();
        RECT client{};
        GetClientRect(Window, &client);
        RECT status{}, tab{}, target{};
        GetWindowRect(StatusLine(), &status);
        GetWindowRect(TabControl(), &tab);
        GetWindowRect(TargetField(), &target);
        // Two POINTs make up a RECT, so this converts both corners from screen to main-window
        // client coordinates.
        MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&status), 2);
        MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&tab), 2);
        MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&target), 2);
        // At this font the status line is 28 pixels tall at the bottom, and the tab control fills
        // the space from y = 46 down to the status line's top.
        EXPECT_EQ(status.top, client.bottom - 28);
        EXPECT_EQ(status.bottom, client.bottom);
        EXPECT_EQ(status.right - status.left, client.right);
        EXPECT_EQ(tab.top, 46);
        EXPECT_EQ(tab.bottom, client.bottom - 28);
        EXPECT_EQ(tab.right - tab.left, client.right);
        EXPECT_EQ(target.left, 50);
        EXPECT_EQ(target.top, 11);

        RECT display{};
        GetClientRect(TabControl(), &display);
        // With FALSE, TCM_ADJUSTRECT turns the tab control's client rectangle into its display
        // area below the tabs. Each list must fill that area exactly.
        SendMessageW(TabControl(), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
        for (int tool = 0; tool < TOOL_COUNT; ++tool) {
            RECT list{};
            GetWindowRect(ResultList(tool), &list);
            MapWindowPoints(nullptr, TabControl(), reinterpret_cast<POINT*>(&list), 2);
            EXPECT_EQ(list.left, display.left);
            EXPECT_EQ(list.top, display.top);
            EXPECT_EQ(list.right, display.right);
            EXPECT_EQ(list.bottom, display.bottom);
        }
    }
}

// EnumChildWindows visits every descendant, not only direct children, so list headers inside the
// lists are collected too.
BOOL CALLBACK CollectWindow(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

TEST_F(MainWindowTest, EveryControlUsesTheOneFont)
{
    std::vector<HWND> descendants;
    EnumChildWindows(Window, CollectWindow, reinterpret_cast<LPARAM>(&descendants));
    // 4 input controls, 5 buttons, the tab control, 5 lists with their headers, the status line.
    ASSERT_GE(descendants.size(), 21u);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(ToolButton(0), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW info{};
    ASSERT_TRUE(GetObjectW(font, sizeof(info), &info));
    EXPECT_STREQ(info.lfFaceName, L"微软雅黑");
    EXPECT_EQ(info.lfHeight, -12);
    EXPECT_EQ(info.lfWeight, FW_NORMAL);
    EXPECT_EQ(info.lfQuality, CLEARTYPE_QUALITY);
    // The same HFONT handle for every descendant, not merely an equal font.
    for (HWND child : descendants)
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)), font) << child;
}

// Pixels sampled from one button drawn by DrawButton.
struct Drawing {
    COLORREF topLeft;
    COLORREF bottomRight;
    COLORREF secondRing; // one pixel in from the top-left corner
    int focusDots; // pixels off the face colour along the line focusLine pixels below the top edge
    // Starts at 255 and only goes down, so it is the darkest channel found anywhere in the label
    // area.
    int darkestText; // lowest of R, G, B over the label area
};

// Draws a tool button into a bitmap through the window procedure, as the button asks for it.
Drawing DrawButton(int tool, UINT state, int focusLine = 2)
{
    RECT rect{};
    GetClientRect(ToolButton(tool), &rect);
    // The bitmap matches the screen's format, so colours read back with GetPixel compare directly
    // with GetSysColor values.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, rect.right, rect.bottom);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = 1001 + tool;
    item.itemAction = ODA_DRAWENTIRE;
    item.itemState = state;
    item.hwndItem = ToolButton(tool);
    item.hDC = dc;
    item.rcItem = rect;
    // The window procedure must answer 1 for a tool button's WM_DRAWITEM.
    EXPECT_EQ(SendMessageW(Window, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item)), 1);
    Drawing drawing{GetPixel(dc, 0, 0), GetPixel(dc, rect.right - 1, rect.bottom - 1), GetPixel(dc, 1, 1), 0, 255};
    // Scans row focusLine from x = focusLine to rect.right - focusLine - 1 and counts the pixels
    // that differ from the button face colour. Those are the dots of a focus rectangle drawn on
    // that row.
    for (int x = focusLine; x < rect.right - focusLine; ++x)
        if (GetPixel(dc, x, focusLine) != GetSysColor(COLOR_BTNFACE)) ++drawing.focusDots;
    // The label area is taken as everything 4 pixels in from each edge.
    for (int y = 4; y < rect.bottom - 4; ++y)
        for (int x = 4; x < rect.right - 4; ++x) {
            const COLORREF c = GetPixel(dc, x, y);
            drawing.darkestText = std::min({drawing.darkestText, int(GetRValue(c)), int(GetGValue(c)), int(GetBValue(c))});
        }
    // Restores the DC's bitmap first, because a bitmap still selected into a DC cannot be deleted.
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return drawing;
}

TEST_F(MainWindowTest, ButtonsShowTheirStateEdgesAndFocus)
{
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF dark = GetSysColor(COLOR_BTNSHADOW);
    // When the two system colours are equal, the edge checks below could not tell raised from
    // pressed.
    ASSERT_NE(light, dark);

    const Drawing idle = DrawButton(TOOL_MTR, 0);
    EXPECT_EQ(idle.topLeft, light);
    EXPECT_EQ(idle.bottomRight, dark);
    EXPECT_EQ(idle.focusDots, 0);
    EXPECT_LT(idle.darkestText, 60) << "an idle label is black";

    const Drawing pressed = DrawButton(TOOL_MTR, ODS_SELECTED | ODS_FOCUS);
    EXPECT_EQ(pressed.topLeft, dark);
    EXPECT_EQ(pressed.bottomRight, light);
    EXPECT_GT(pressed.focusDots, 10) << "the focus rectangle lies 2 pixels inside the edge";

    // The flag and label are set directly and then put back after drawing, so later tests see an
    // idle MTR button.
    RunningFlags[TOOL_MTR] = true;
    SetButtonLabel(TOOL_MTR);
    EXPECT_EQ(WindowText(ToolButton(TOOL_MTR)), L"⏹ MTR");
    const Drawing running = DrawButton(TOOL_MTR, 0);
    RunningFlags[TOOL_MTR] = false;
    SetButtonLabel(TOOL_MTR);
    EXPECT_GE(running.darkestText, 100) << "a running tool's label is grey";
    // Running labels must fall between 100 and 135 on their darkest channel, while idle labels
    // stay below 60.
    EXPECT_LE(running.darkestText, 135);
    EXPECT_EQ(WindowText(ToolButton(TOOL_MTR)), L"▶ MTR");

    // A handle that is no tool button draws nothing and still answers 1.
    DRAWITEMSTRUCT other{};
    // Every other field of the struct is zero.
    other.hwndItem = StatusLine();
    EXPECT_EQ(SendMessageW(Window, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&other)), 1);
}

RECT RectInMain(HWND control)
{
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, Window, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Returns 0 if the control has no font, because info starts zeroed and GetObjectW then fills
// nothing.
LONG FontHeight(HWND control)
{
    LOGFONTW info{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(info), &info);
    return info.lfHeight;
}

std::vector<int> ColumnWidths(HWND list)
{
    std::vector<int> widths;
    for (int c = 0; c < ColumnCount(list); ++c)
        widths.push_back(static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0)));
    return widths;
}

using Box = std::array<LONG, 4>;
// A std::array, so whole rectangles compare with == and print in failure messages.
Box BoxOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

struct Layout {
    Box window;
    std::vector<Box> inputRow; // target field, port field, the five buttons
    Box tab;
    Box status;
    LONG fontHeight;
    std::vector<std::vector<int>> columns;
};

// The window's box is in screen coordinates, and every other box is in main-window client
// coordinates. The status line's font stands for all controls, which the font test shows share one
// font.
Layout TakeLayout()
{
    Layout layout{};
    RECT window{};
    GetWindowRect(Window, &window);
    layout.window = BoxOf(window);
    layout.inputRow = {BoxOf(RectInMain(TargetField())), BoxOf(RectInMain(PortField()))};
    for (int tool = 0; tool < TOOL_COUNT; ++tool) layout.inputRow.push_back(BoxOf(RectInMain(ToolButton(tool))));
    layout.tab = BoxOf(RectInMain(TabControl()));
    layout.status = BoxOf(RectInMain(StatusLine()));
    layout.fontHeight = FontHeight(StatusLine());
    for (int tool = 0; tool < TOOL_COUNT; ++tool) layout.columns.push_back(ColumnWidths(ResultList(tool)));
    return layout;
}


void SendDpiChange(UINT dpi, const RECT& suggested)
{
    // The new DPI is packed into both words of wParam, for X and Y, and lParam points to the
    // suggested window rectangle. The Pump applies whatever the handler posts.
    SendMessageW(Window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    Pump();
}

// Moved to a monitor at 150 % and back: Windows sends WM_DPICHANGED with the new DPI and a
// rectangle for the window. (Under Wine there is no second monitor to move to, so the message is
// sent here as Windows would send it.)
TEST_F(MainWindowTest, ADpiChangeScalesTheLayoutFontColumnsAndButtonsAndGoesBackWhole)
{
    // Resets the 1300x820 size left by the resize test.
    MoveWindow(Window, 0, 0, 1180, 680, TRUE);
    SelectTabAsUser(0);
    for (int tool = 0; tool < TOOL_COUNT; ++tool) ResetList(tool);
    // A column that the user has widened keeps its share.
    SendMessageW(ResultList(0), LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(123, 0));
    Pump();
    const Layout before = TakeLayout();
    const HFONT oldFont = reinterpret_cast<HFONT>(SendMessageW(StatusLine(), WM_GETFONT, 0, 0));
    ASSERT_EQ(before.fontHeight, -12);
    // The target field is 165 by 25 pixels at 50, 11 before scaling.
    ASSERT_EQ(before.inputRow[0], (Box{50, 11, 215, 36}));

    // Smaller than 150 % of the window: Wine keeps a window within the (virtual) screen.
    const RECT suggested{20, 10, 20 + 1300, 10 + 820};
    SendDpiChange(144, suggested);
    const Layout scaled = TakeLayout();
    EXPECT_EQ(scaled.window, BoxOf(suggested));
    for (size_t i = 0; i < before.inputRow.size(); ++i) {
        const auto [left, top, right, bottom] = before.inputRow[i];
        const LONG x = ScaleToDpi(left, 144);
        const LONG y = ScaleToDpi(top, 144);
        EXPECT_EQ(scaled.inputRow[i], (Box{x, y, x + ScaleToDpi(right - left, 144), y + ScaleToDpi(bottom - top, 144)}))
            << "control " << i;
    }
    RECT client{};
    GetClientRect(Window, &client);
    // 46 × 1.5 = 69 for the tab's top, and 28 × 1.5 = 42 for the status line's height.
    EXPECT_EQ(scaled.tab, (Box{0, 69, client.right, client.bottom - 42}));
    EXPECT_EQ(scaled.status, (Box{0, client.bottom - 42, client.right, client.bottom}));
    EXPECT_EQ(scaled.fontHeight, -18);
    // GetObjectW with a null buffer returns 0 only for a handle that no longer names an object.
    EXPECT_EQ(GetObjectW(oldFont, sizeof(LOGFONTW), nullptr), 0) << "the replaced font is deleted";
    std::vector<HWND> descendants;
    EnumChildWindows(Window, CollectWindow, reinterpret_cast<LPARAM>(&descendants));
    for (HWND child : descendants) EXPECT_EQ(FontHeight(child), -18) << child;
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        for (size_t c = 0; c < before.columns[tool].size(); ++c)
            EXPECT_EQ(scaled.columns[tool][c], ScaleToDpi(before.columns[tool][c], 144)) << tool << " " << c;
    EXPECT_EQ(scaled.columns[0][1], 185);
    RECT display{};
    GetClientRect(TabControl(), &display);
    SendMessageW(TabControl(), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    RECT list{};
    GetWindowRect(ResultList(0), &list);
    MapWindowPoints(nullptr, TabControl(), reinterpret_cast<POINT*>(&list), 2);
    EXPECT_EQ(BoxOf(list), BoxOf(display)) << "the list fills the tabs' display area at the new font";

    // Edges two pixels thick, the focus rectangle three pixels in.
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    // At 144 DPI the edges are two pixels thick, so the second ring is also highlight. The focus
    // rectangle lies on row 3 and leaves row 2 clean.
    const Drawing idle = DrawButton(TOOL_PING, 0, 3);
    EXPECT_EQ(idle.topLeft, light);
    EXPECT_EQ(idle.secondRing, light);
    EXPECT_EQ(idle.focusDots, 0);
    EXPECT_GT(DrawButton(TOOL_PING, ODS_FOCUS, 3).focusDots, 10);
    EXPECT_EQ(DrawButton(TOOL_PING, ODS_FOCUS, 2).focusDots, 0);

    const RECT original{before.window[0], before.window[1], before.window[2], before.window[3]};
    // Going back to 96 DPI with the original rectangle must restore every box, font height and
    // column width exactly, so the scaling leaves no rounding drift.
    SendDpiChange(96, original);
    const Layout back = TakeLayout();
    EXPECT_EQ(back.window, before.window);
    EXPECT_EQ(back.inputRow, before.inputRow);
    EXPECT_EQ(back.tab, before.tab);
    EXPECT_EQ(back.status, before.status);
    EXPECT_EQ(back.fontHeight, -12);
    EXPECT_EQ(back.columns, before.columns);
    // At 96 DPI the edge is one pixel, so the pixel at (1, 1) is face colour again.
    EXPECT_EQ(DrawButton(TOOL_PING, 0).secondRing, GetSysColor(COLOR_BTNFACE));
    ResetList(0);
}

std::wstring ClipboardText()
{
    std::wstring text;
    // This text never equals an expected clipboard text, so a busy clipboard shows up as a failed
    // check.
    if (!OpenClipboard(nullptr)) return L"(clipboard busy)";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        // The text is copied into the wstring before GlobalUnlock.
        text = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

// With no owner window EmptyClipboard leaves the clipboard without an owner, and SetClipboardData
// then fails.
void PutOnClipboard(const std::wstring& text)
{
    ASSERT_TRUE(OpenClipboard(Window));
    // The size includes the terminating null, which wmemcpy copies along with the text.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::wmemcpy(static_cast<wchar_t*>(GlobalLock(memory)), text.c_str(), text.size() + 1);
    GlobalUnlock(memory);
    EmptyClipboard();
    // After SetClipboardData the clipboard owns the memory, so it is not freed here.
    SetClipboardData(CF_UNICODETEXT, memory);
    CloseClipboard();
}

std::vector<int> SelectedRows(HWND list)
{
    std::vector<int> rows;
    // Starting from -1 finds the first selected row. Each later call searches after `row`, and -1
    // ends the loop.
    for (int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, -1, LVNI_SELECTED)); row >= 0;
         row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, row, LVNI_SELECTED)))
        rows.push_back(row);
    return rows;
}

// MTR rewrites its hop rows in place every round: a row the user selected stays selected, and a
// copy takes the row as it reads now.
TEST_F(MainWindowTest, SelectionSurvivesRowsRewrittenInPlaceAndCopyTakesTheirNewText)
{
    HWND list = ResultList(TOOL_MTR);
    ResetList(TOOL_MTR);
    // Three keyed rows with TTLs 1, 2 and 3 in rows 0, 1 and 2.
    for (const wchar_t* ttl : {L"1", L"2", L"3"}) PostRow(TOOL_MTR, ROW_BY_KEY, {ttl, L"198.18.1.1", L"0%"});
    Pump();
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    // Selects row 1, the row keyed "2".
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));

    for (int round = 1; round <= 3; ++round)
        for (const wchar_t* ttl : {L"3", L"1", L"2"})
            PostRow(TOOL_MTR, ROW_BY_KEY,
                    {ttl, L"198.18." + std::wstring(ttl) + L".1", std::to_wstring(round * 10) + L"%", L"12", L"10"});
    Pump();
    ASSERT_EQ(RowCount(TOOL_MTR), 3);
    EXPECT_EQ(SelectedRows(list), std::vector<int>{1});

    PutOnClipboard(L"before");
    CopySelectedRows(list);
    // The header line, then the selected row. Cells are tab-separated and lines end with CRLF, and
    // the three columns the row never set are copied as empty cells.
    EXPECT_EQ(ClipboardText(), L"TTL\t跳点\t丢包\t均 ms\t最好\t最差\t最近\t归属地 / 运营商 (AS)\r\n"
                               L"2\t198.18.2.1\t30%\t12\t10\t\t\t\r\n");

    // Nothing selected: the clipboard keeps what it had.
    state.state = 0;
    // An index of -1 applies the state to every row, here clearing all selections.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
    ASSERT_EQ(SelectedRows(list), std::vector<int>{});
    PutOnClipboard(L"before");
    CopySelectedRows(list);
    EXPECT_EQ(ClipboardText(), L"before");

    SelectAllRows(list);
    EXPECT_EQ(SelectedRows(list), (std::vector<int>{0, 1, 2}));
    ResetList(TOOL_MTR);
}

TEST(ListMenu, OffersCopySelectAllAndExportWithTheirKeysGrayedWhenThereIsNothingToDo)
{
    struct Case {
        bool anySelected;
        bool anyRows;
        bool copyGrayed;
        bool othersGrayed;
    };
    // Copy is grayed when nothing is selected. Select all and export are grayed only when the list
    // has no rows.
    const Case cases[] = {{true, true, false, false}, {false, true, true, false}, {false, false, true, true}};
    for (const Case& c : cases) {
        HMENU menu = CreateListMenu(c.anySelected, c.anyRows);
        // Four items: copy, select all, a separator at position 2, then export. Each label holds a
        // literal tab before its shortcut.
        ASSERT_EQ(GetMenuItemCount(menu), 4);
        const struct {
            UINT id;
            const wchar_t* text;
            bool grayed;
        } items[] = {{LIST_MENU_COPY, L"复制	Ctrl+C", c.copyGrayed},
                     {LIST_MENU_SELECT_ALL, L"全选	Ctrl+A", c.othersGrayed},
                     {LIST_MENU_EXPORT, L"导出 CSV…", c.othersGrayed}};
        for (const auto& item : items) {
            wchar_t text[64] = {};
            GetMenuStringW(menu, item.id, text, 64, MF_BYCOMMAND);
            EXPECT_STREQ(text, item.text);
            EXPECT_EQ((GetMenuState(menu, item.id, MF_BYCOMMAND) & MF_GRAYED) != 0, item.grayed) << item.id;
        }
        EXPECT_NE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR, 0u);
        DestroyMenu(menu);
    }
}

TEST(RowColour, SuccessWordsWinOverFailureWords)
{
    // The same two colours are expected from the list's custom draw in the test that follows.
    const COLORREF green = RGB(0, 140, 60);
    const COLORREF red = RGB(205, 40, 40);
    struct Case {
        const wchar_t* text;
        std::optional<COLORREF> colour;
    };
    // The last cases are text that holds both a success word and a failure word, giving green,
    // text with no word, empty text, and a single character of a word, which each give no colour.
    const Case cases[] = {
        {L"✅ 应答", green},
        {L"连上", green},
        {L"在线", green},
        {L"⏱ 超时", red},
        {L"⛔ 拒绝", red},
        {L"❌ 错误 10051", red},
        {L"❌ 不可达", red},
        {L"❌ TTL 超时", red},
        {L"查询失败", red},
        {L"失败 在线", green},
        {L"超时后应答", green},
        {L"198.18.0.1", std::nullopt},
        {L"", std::nullopt},
        {L"应", std::nullopt},
    };
    // The pointer is printed rather than the text when a case fails.
    for (const Case& c : cases) EXPECT_EQ(RowColourFor(c.text), c.colour) << static_cast<const void*>(c.text);
}

TEST_F(MainWindowTest, CustomDrawColoursEveryCellFromTheSecondColumn)
{
    const COLORREF normal = RGB(1, 2, 3);
    const COLORREF green = RGB(0, 140, 60);
    const COLORREF red = RGB(205, 40, 40);
    struct Case {
        std::wstring second;
        COLORREF expected;
    };
    // The colour word is read from the second cell within 63 units: 61 + 2 = 63 is still found,
    // while 62 + 2 = 64 and 63 + 2 = 65 cut the word off.
    const Case cases[] = {
        {L"✅ 应答", green},
        {L"⏱ 超时", red},
        {L"198.18.0.1", normal},
        {std::wstring(61, L'x') + L"应答", green}, // ends at the 63rd unit: still read
        {std::wstring(62, L'x') + L"应答", normal},
        {std::wstring(63, L'x') + L"超时", normal},
    };
    ResetList(0);
    for (const Case& c : cases) PostRow(0, ROW_APPEND, {L"1", c.second, L"x"});
    Pump();
    HWND list = ResultList(0);
    HDC dc = GetDC(list);
    NMLVCUSTOMDRAW draw{};
    // A notification whose header names the list itself, with idFrom 0.
    draw.nmcd.hdr = {list, 0, static_cast<UINT>(NM_CUSTOMDRAW)};
    draw.nmcd.hdc = dc;

    draw.nmcd.dwDrawStage = CDDS_PREPAINT;
    // The window asks for item notifications at prepaint and changes nothing at postpaint.
    EXPECT_EQ(SendMessageW(Window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&draw)), CDRF_NOTIFYITEMDRAW);
    draw.nmcd.dwDrawStage = CDDS_POSTPAINT;
    EXPECT_EQ(SendMessageW(Window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&draw)), CDRF_DODEFAULT);

    // Every sub-item, 0 through 2, and the item stage too, takes the colour chosen from column 1's
    // text. Both the struct's clrText and the DC's text colour must change.
    for (size_t i = 0; i < std::size(cases); ++i)
        for (DWORD stage : {DWORD(CDDS_ITEMPREPAINT), DWORD(CDDS_ITEMPREPAINT | CDDS_SUBITEM)})
            for (int subItem : {0, 1, 2}) {
                draw.nmcd.dwDrawStage = stage;
                draw.nmcd.dwItemSpec = i;
                draw.iSubItem = subItem;
                draw.clrText = normal;
                SetTextColor(dc, normal);
                // Through the tab control, as the list's own notifications travel.
                EXPECT_EQ(SendMessageW(TabControl(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&draw)),
                          CDRF_NOTIFYSUBITEMDRAW);
                EXPECT_EQ(draw.clrText, cases[i].expected) << "row " << i << " sub-item " << subItem;
                EXPECT_EQ(GetTextColor(dc), cases[i].expected) << "row " << i;
            }
    ReleaseDC(list, dc);
}

TEST(ToolTexts, PortLabelsAndStopLines)
{
    struct PortCase {
        const wchar_t* text;
        int port;
    };
    // Empty, zero, negative and non-numeric text give 3389. Leading digits are read and trailing
    // text ignored, 70000 is not clamped, and a leading space is skipped.
    const PortCase ports[] = {{L"", 3389},     {L"0", 3389},   {L"-5", 3389},      {L"abc", 3389},
                              {L"8080abc", 8080}, {L"70000", 70000}, {L"80", 80}, {L" 443", 443}};
    for (const PortCase& c : ports) EXPECT_EQ(PortFromText(c.text), c.port) << static_cast<const void*>(c.text);

    const wchar_t* const stopLines[TOOL_COUNT] = {L"Ping 已停止", L"TCPing 已停止", L"MTR 已停止", L"批量Ping 已停止",
                                                  L"归属地 已停止"};
    for (int tool = 0; tool < TOOL_COUNT; ++tool) {
        // Labels are ToolNames[tool] behind one of two prefix characters and a space, chosen by
        // the running state.
        EXPECT_EQ(ButtonLabelFor(tool, false), L"\u25B6 " + std::wstring(ToolNames[tool]));
        EXPECT_EQ(ButtonLabelFor(tool, true), L"\u23F9 " + std::wstring(ToolNames[tool]));
        EXPECT_EQ(StopLineFor(tool), stopLines[tool]);
    }
}

} // namespace

// The pixels of an icon drawn at a size onto white: what a title bar or Alt+Tab shows of it.
std::vector<uint32_t> IconPixels(HICON icon, int size)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = size;
    // A negative height makes the DIB top-down, so pixel (x, y) is at index y × size + x.
    info.bmiHeader.biHeight = -size;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    RECT all{0, 0, size, size};
    // Fills with white first, so transparent parts of both icons compare as the same white.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    // Flushes GDI's batched drawing before the bits are read directly.
    GdiFlush();
    const uint32_t* first = static_cast<const uint32_t*>(bits);
    // Copies size × size 32-bit pixels before the bitmap is freed.
    std::vector<uint32_t> pixels(first, first + size * size);
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return pixels;
}

// Windows asks the window (WM_GETICON) or its class for the icon of the title bar, Alt+Tab and the
// taskbar; both must give the exe's own icon, not the generic program icon. (Under Wine another
// process is told 0 whatever is set, hence in-process.)
TEST_F(MainWindowTest, TheWindowAndItsClassCarryTheExesIconLargeAndSmall)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    struct Case {
        const char* name;
        WPARAM which;
        int classIndex;
        int size;
    };
    // Sizes come from the system metrics, so the comparison uses the sizes the shell would ask
    // for.
    const Case cases[] = {
        {"large", ICON_BIG, GCLP_HICON, GetSystemMetrics(SM_CXICON)},
        {"small", ICON_SMALL, GCLP_HICONSM, GetSystemMetrics(SM_CXSMICON)},
    };
    // The shared system icon, which is never destroyed here.
    HICON generic = LoadIconW(nullptr, IDI_APPLICATION);
    for (const Case& c : cases) {
        HICON icon = reinterpret_cast<HICON>(SendMessageW(Window, WM_GETICON, c.which, 0));
        ASSERT_NE(icon, nullptr) << c.name;
        // The class icon must be the very same handle that WM_GETICON returns.
        EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(Window, c.classIndex)), icon) << c.name;
        // Loaded anew from the module's resource, not shared: the same picture.
        HICON fromExe = static_cast<HICON>(
            LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, c.size, c.size, 0));
        ASSERT_NE(fromExe, nullptr) << c.name;
        const std::vector<uint32_t> pixels = IconPixels(icon, c.size);
        EXPECT_EQ(pixels, IconPixels(fromExe, c.size)) << c.name;
        EXPECT_NE(pixels, IconPixels(generic, c.size)) << c.name;
        // Only this fresh copy is destroyed. The window's own icon stays in use.
        DestroyIcon(fromExe);
    }
}
