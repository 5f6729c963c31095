/*
 * Checks, table by table, three export helpers and one message helper. ClipboardText joins a
 * ListTable's titles and rows with tabs and CRLF. CsvBytes turns the same table into UTF-8 CSV
 * bytes that start with a byte order mark. ExportFileName builds a file name from a tool and a
 * SYSTEMTIME, and SaveFailureText turns a Win32 error into Chinese text that ends with the number.
 * Each case carries a label streamed into the failure message, so a failing row names itself.
 */
#include "app/clipboard_export.h"
#include "core/tools.h"

#include <gtest/gtest.h>

namespace {

// Titles of the MTR table, used as a header-only table in the first clipboard case.
const std::vector<std::wstring> MTR_TITLES = {L"TTL", L"跳点", L"丢包", L"归属地 / 运营商 (AS)"};

TEST(ClipboardText, TitlesThenRowsTabSeparatedEachLineEndedByCrLf)
{
    struct Case {
        const char* what;
        ListTable table;
        std::wstring text;
    };
    // Every line ends with CRLF, the last one too, and an empty cell still adds its tab: a row of
    // an address and two empty cells gives the address followed by two tabs.
    const Case cases[] = {
        {"titles only", {MTR_TITLES, {}}, L"TTL\t跳点\t丢包\t归属地 / 运营商 (AS)\r\n"},
        {"two rows, empty cells kept",
         {{L"IP", L"状态", L"丢包"}, {{L"198.18.3.2", L"🟢 在线", L"0%"}, {L"198.18.3.3", L"", L""}}},
         L"IP\t状态\t丢包\r\n198.18.3.2\t🟢 在线\t0%\r\n198.18.3.3\t\t\r\n"},
        // A tab or a line break inside a cell would shift the cells of a pasted table.
        {"tabs and line breaks in cells become blanks",
         {{L"IP", L"运营商"}, {{L"198.18.50.3", L"a\tb\r\nc\nd\re"}}},
         L"IP\t运营商\r\n198.18.50.3\ta b  c d e\r\n"},
        {"commas and quotes stay as they are",
         {{L"IP", L"运营商"}, {{L"198.18.50.4", L"Example, \"Quoted\" Net"}}},
         L"IP\t运营商\r\n198.18.50.4\tExample, \"Quoted\" Net\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipboardText(c.table), c.text) << c.what;
}

TEST(CsvBytes, Utf8WithBomCrLfAndRfc4180Quoting)
{
    struct Case {
        const char* what;
        ListTable table;
        std::string bytes;
    };
    // A cell is wrapped in double quotes only when it holds a comma, a double quote, CR or LF, and
    // each quote inside is doubled, so a lone quote becomes four quote characters. Blanks at
    // either end and a lone tab leave the cell unquoted.
    const Case cases[] = {
        {"titles only", {{L"IP", L"归属地"}, {}}, "\xEF\xBB\xBFIP,归属地\r\n"},
        {"plain cells are not quoted, blanks and empty cells kept",
         {{L"序号", L"结果"}, {{L"1", L" ✅ 应答 "}, {L"", L""}}},
         "\xEF\xBB\xBF序号,结果\r\n1, ✅ 应答 \r\n,\r\n"},
        {"comma", {{L"a"}, {{L"Example, Inc."}}}, "\xEF\xBB\xBF" "a\r\n\"Example, Inc.\"\r\n"},
        {"double quotes are doubled", {{L"a", L"b"}, {{L"say \"hi\"", L"\""}}},
         "\xEF\xBB\xBF" "a,b\r\n\"say \"\"hi\"\"\",\"\"\"\"\r\n"},
        {"line breaks stay inside the quotes", {{L"a"}, {{L"x\r\ny"}, {L"z\n"}, {L"\r"}}},
         "\xEF\xBB\xBF" "a\r\n\"x\r\ny\"\r\n\"z\n\"\r\n\"\r\"\r\n"},
        {"a tab alone needs no quotes", {{L"a"}, {{L"x\ty"}}}, "\xEF\xBB\xBF" "a\r\nx\ty\r\n"},
        {"titles are quoted by the same rule", {{L"均 ms", L"a,b"}, {}}, "\xEF\xBB\xBF均 ms,\"a,b\"\r\n"},
    };
    for (const Case& c : cases) {
        std::string bytes;
        ASSERT_TRUE(CsvBytes(c.table, bytes)) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
    }
}

TEST(ExportFileName, ToolNameAndLocalTimeWithLeadingZeros)
{
    struct Case {
        int tool;
        SYSTEMTIME time; // year, month, day of week, day, hour, minute, second, ms
        std::wstring name;
    };
    // The day-of-week field plays no part in the name. Milliseconds are dropped, not rounded:
    // 7:08:09.999 gives 070809.
    const Case cases[] = {
        {TOOL_MTR, {2026, 12, 6, 12, 18, 30, 0, 0}, L"MTR-20261212-183000.csv"},
        {TOOL_PING, {2027, 1, 2, 5, 7, 8, 9, 999}, L"Ping-20270105-070809.csv"},
        {TOOL_TCPING, {2026, 10, 0, 31, 23, 59, 59, 0}, L"TCPing-20261031-235959.csv"},
        {TOOL_BATCH, {2026, 2, 0, 1, 0, 0, 0, 0}, L"批量Ping-20260201-000000.csv"},
        {TOOL_GEO, {2026, 7, 0, 4, 12, 0, 1, 0}, L"归属地-20260704-120001.csv"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportFileName(c.tool, c.time), c.name);
}

TEST(SaveFailureText, SaysWhyInWordsAndKeepsTheCode)
{
    struct Case {
        DWORD error;
        std::wstring text;
    };
    // Access denied and a write-protected medium share one text, and the three cases where another
    // program holds the file share another.
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, L"没有写入权限 (错误 5)"},
        // A write-protected medium.
        {ERROR_WRITE_PROTECT, L"没有写入权限 (错误 19)"},
        {ERROR_GEN_FAILURE, L"无法写入文件 (错误 31)"},
        // Open in a spreadsheet: the replace cannot remove the old file.
        {ERROR_UNABLE_TO_REMOVE_REPLACED, L"文件正被其他程序打开, 请先关闭它 (错误 1175)"},
        {ERROR_SHARING_VIOLATION, L"文件正被其他程序打开, 请先关闭它 (错误 32)"},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, L"文件正被其他程序打开, 请先关闭它 (错误 1177)"},
    };
    for (const Case& c : cases) EXPECT_EQ(SaveFailureText(c.error), c.text) << c.error;
}

} // namespace
