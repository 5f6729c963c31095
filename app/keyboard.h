// The keyboard: Enter in the input fields presses the visible tab's tool button, Enter on a tool
// button presses it, Tab and Shift+Tab move between the controls, Ctrl+Tab and Ctrl+Shift+Tab
// switch tabs, Ctrl+C and Ctrl+A copy and select in a result list.
#pragma once
#include <windows.h>

// Called by the message loop for every message before it is translated and dispatched; true when
// the message was a key handled here, which is then not dispatched.
bool HandleWindowKey(const MSG& msg);
