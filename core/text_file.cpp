#include "core/text_file.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int REPLACE_ATTEMPTS = 10;
constexpr DWORD REPLACE_PAUSE_MS = 50;
constexpr size_t WRITE_CHUNK_BYTES = 1 << 20;

// The error of a call that just failed; never 0, which would read as success.
DWORD FailureCode()
{
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_WRITE_FAULT;
}

bool WriteAll(HANDLE file, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, WRITE_CHUNK_BYTES));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace

bool ToUtf8(const std::wstring& text, std::string& bytes)
{
    bytes.clear();
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return false;
    int units = static_cast<int>(text.size());
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    bytes.resize(static_cast<size_t>(size));
    return WideCharToMultiByte(CP_UTF8, 0, text.data(), units, bytes.data(), size, nullptr, nullptr) == size;
}

bool FromUtf8(std::string_view bytes, std::wstring& text)
{
    text.clear();
    if (bytes.empty()) return true;
    if (bytes.size() > INT_MAX) return false;
    int length = static_cast<int>(bytes.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) return false;
    text.resize(static_cast<size_t>(units));
    return MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, text.data(), units) == units;
}

namespace {

// The bytes in temp, created anew and shared with nobody, flushed to disk. 0 or the error.
DWORD WriteTemp(const wchar_t* temp, const std::string& bytes)
{
    HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FailureCode();
    DWORD error = 0;
    if (!WriteAll(file, bytes) || !FlushFileBuffers(file)) error = FailureCode();
    if (!CloseHandle(file) && error == 0) error = FailureCode();
    return error;
}

// A file that someone else has open cannot be replaced, however he shares it: a second copy of
// the program loading it or a virus scanner holds it only for a moment, so try again rather than
// give up at once.
bool MayPassSoon(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

DWORD MoveIntoPlace(const wchar_t* path, const wchar_t* temp)
{
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD error = FailureCode();
        if (attempt == REPLACE_ATTEMPTS || !MayPassSoon(error)) return error;
        Sleep(REPLACE_PAUSE_MS);
    }
}

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

DWORD ReplaceInPlace(const wchar_t* path, const wchar_t* temp, const wchar_t* backup)
{
    for (int attempt = 1;; ++attempt) {
        // Attributes and ACL that cannot be carried over do not stop the replace: the content is
        // what the user asked for.
        if (ReplaceFileW(path, temp, backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            DeleteFileW(backup);
            return 0;
        }
        const DWORD error = FailureCode();
        const ReplaceRepair repair = RepairAfterFailedReplace(Exists(path), Exists(backup));
        if (repair.restoreBackup) MoveFileExW(backup, path, MOVEFILE_WRITE_THROUGH);
        if (repair.removeBackup) DeleteFileW(backup);
        if (attempt == REPLACE_ATTEMPTS || !MayPassSoon(error)) return error;
        Sleep(REPLACE_PAUSE_MS);
    }
}

} // namespace

DWORD WriteFileWhole(const wchar_t* path, const wchar_t* temp, const std::string& bytes)
{
    DWORD error = WriteTemp(temp, bytes);
    if (error == 0) error = MoveIntoPlace(path, temp);
    if (error != 0) DeleteFileW(temp);
    return error;
}

ReplaceRepair RepairAfterFailedReplace(bool targetExists, bool backupExists)
{
    if (!backupExists) return {false, false};
    // The old file went to the backup name and not back: it returns to its own name.
    if (!targetExists) return {true, false};
    // The target still holds the old file: a backup beside it is a copy nobody needs.
    return {false, true};
}

DWORD WriteFileReplacing(const wchar_t* path, const wchar_t* temp, const wchar_t* backup,
                         const std::string& bytes)
{
    DWORD error = WriteTemp(temp, bytes);
    // A new file has nothing to keep: a rename, as for any file written whole.
    if (error == 0)
        error = Exists(path) ? ReplaceInPlace(path, temp, backup) : MoveIntoPlace(path, temp);
    if (error != 0) DeleteFileW(temp);
    return error;
}
