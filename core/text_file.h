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

// The same for a file the user chose: an existing one is replaced with ReplaceFileW, which keeps
// its attributes and ACL (a rename would give it those of the temporary file), by way of backup,
// a name in the same folder that is gone again afterwards. A file that does not exist yet is
// moved into place as above. On failure path holds the old file as before.
DWORD WriteFileReplacing(const wchar_t* path, const wchar_t* temp, const wchar_t* backup,
                         const std::string& bytes);

// What to put right after ReplaceFileW failed, from what is left on disk. Per its documentation
// a failure may leave the old file under the backup name (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2):
// it goes back to the target's name. A backup beside a target that holds the old file is removed.
// The backup is never removed while it is the only copy of the old file.
struct ReplaceRepair {
    bool restoreBackup;
    bool removeBackup;
};
ReplaceRepair RepairAfterFailedReplace(bool targetExists, bool backupExists);
