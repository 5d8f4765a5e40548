#pragma once

// Windows only, and only in the file layer the tests link (file_layer_faults, built with
// TVHF_WINDOWS_FAULTS): stand-ins for the Win32 calls that the layer writes as TVHF_WIN32(name),
// so that a test can make them answer as a volume, a server or an older Windows would where Wine
// does not. Each calls the system's own function unless the plan in force says otherwise. (GNU
// ld's --wrap, which the Linux tests use, does not reach calls that MinGW imports through
// __imp_.)
#if defined(_WIN32) && defined(TVHF_WINDOWS_FAULTS)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <functional>
#include <windows.h>

namespace file_layer::windows_faults {

/// What a rename through a handle (FileRenameInfo, FileRenameInfoEx) meets.
enum class rename_fault {
    none,
    /// Refused before anything happens.
    refused,
    /// Done, then reported as failed, as a server whose answer is lost on the way.
    failed_after_replacing,
};

struct plan {
    /// FileIdInfo and the 64-bit file index report zero, as some file servers do.
    bool zero_file_ids = false;
    /// GetFinalPathNameByHandleW fails with ERROR_ACCESS_DENIED, as on a share where a parent
    /// folder may not be listed.
    bool refuse_final_path = false;
    /// GetFullPathNameW fails past MAX_PATH, as without the system's long-path setting.
    bool limit_full_path = false;
    /// ReOpenFile refuses FILE_FLAG_NO_BUFFERING, as a redirector may.
    bool refuse_unbuffered = false;
    /// FileRenameInfoEx is declined, as on FAT32, exFAT and Windows before 10 1809.
    bool decline_rename_ex = false;
    rename_fault rename = rename_fault::none;
    /// Every file id reads differently once a rename went through, as FAT may renumber a file
    /// whose new name is longer.
    bool new_id_at_rename = false;
    /// FlushFileBuffers fails once a rename went through, as a medium pulled out then would.
    bool fail_flush_after_rename = false;
    /// Called inside the rename call before it goes on, where an oplock break makes it wait.
    std::function<void()> during_rename;
    /// Set by the stand-in once a rename went through.
    bool renamed = false;
};

/// Null unless a test puts a plan in force.
extern plan *active;

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                       DWORD size);
BOOL WINAPI GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                         DWORD size);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags);
DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part);
HANDLE WINAPI ReOpenFile(HANDLE original, DWORD access, DWORD sharing, DWORD flags);
BOOL WINAPI FlushFileBuffers(HANDLE file);

} // namespace file_layer::windows_faults

#endif
