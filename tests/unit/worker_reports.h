// Runs a worker against a stand-in for the main window and collects what it posts.
#pragma once
#include "core/report.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct PostedReport {
    bool row = false; // WM_APP_ROW, else WM_APP_STATUS (or WM_APP_LOOKUP_FAILED)
    int tool = -1;
    int rowNumber = 0;
    std::wstring text; // status text, or the row's cells joined by U+001F
    bool lookupFailed = false; // WM_APP_LOOKUP_FAILED: carries only the tool and onlyIPv6
    bool onlyIPv6 = false;
};

// Runs work on a thread of its own while this thread takes every report it posts to a
// message-only window standing in for the main window; returns them in the order posted, once
// work has returned. onReport sees each report as it arrives (a test may set a stop flag there).
inline std::vector<PostedReport> CollectReports(const std::function<void()>& work,
                                                const std::function<void(const PostedReport&)>& onReport = nullptr)
{
    HWND sink = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const HWND previous = ReportWindow();
    SetReportWindow(sink);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    std::vector<PostedReport> reports;
    auto take = [&] {
        MSG msg;
        if (!PeekMessageW(&msg, sink, WM_APP_ROW, WM_APP_LOOKUP_FAILED, PM_REMOVE)) return false;
        PostedReport report;
        report.row = msg.message == WM_APP_ROW;
        report.lookupFailed = msg.message == WM_APP_LOOKUP_FAILED;
        report.tool = static_cast<int>(report.row ? msg.wParam >> 16 : msg.wParam);
        if (report.lookupFailed) {
            report.tool = static_cast<int>(msg.wParam & 0xFFFF);
            report.onlyIPv6 = ((msg.wParam >> 16) & 1) != 0;
        }
        report.rowNumber = report.row ? static_cast<short>(msg.wParam & 0xFFFF) : 0;
        if (msg.message == WM_APP_ROW || msg.message == WM_APP_STATUS) {
            std::wstring* text = reinterpret_cast<std::wstring*>(msg.lParam);
            report.text = *text;
            delete text;
        }
        reports.push_back(report);
        if (onReport) onReport(report);
        return true;
    };
    while (!done.load())
        if (!take()) Sleep(1);
    // Whatever was posted before the worker returned is already queued.
    while (take()) {
    }
    worker.join();
    SetReportWindow(previous);
    DestroyWindow(sink);
    return reports;
}

inline PostedReport RowReport(int tool, int rowNumber, const std::vector<std::wstring>& cells)
{
    return {true, tool, rowNumber, JoinCells(cells)};
}

inline PostedReport StatusReport(int tool, const std::wstring& text)
{
    return {false, tool, 0, text};
}
