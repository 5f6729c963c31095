// Text that leaves the program as a file: UTF-8 at the edge, and files written whole or not at all.
// Used by the geolocation cache and by the lists' export.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

// False when the text cannot be converted (longer than an int can count, or the conversion
// fails); bytes or text is then not to be used.
bool ToUtf8(const std::wstring& text, std::string& bytes);
bool FromUtf8(std::string_view bytes, std::wstring& text);

// Writes bytes into temp (created anew, shared with nobody), flushes it to disk and only then moves
// it over path, so that a crash, a full disk or a failed write leaves path as it was. temp must lie
// in path's folder, where the move is a rename. On failure temp is removed again. Returns 0, or the
// Windows error code of the step that failed.
DWORD WriteFileWhole(const wchar_t* path, const wchar_t* temp, const std::string& bytes);
