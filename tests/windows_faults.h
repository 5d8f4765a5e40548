#pragma once

// Windows only, and only in the file layer that the tests compile themselves (file_layer_faults,
// built with TVHF_WINDOWS_FAULTS and windows_calls.h): stand-ins for some of the Win32 calls that
// the layer writes as TVHF_WIN32(name), so that a test can make them answer as a volume, a server
// or an older Windows would where Wine does not. Each calls the system's own function unless the
// plan in force says otherwise. (GNU ld's --wrap, which the Linux tests use, does not reach calls
// that MinGW imports through __imp_.)
#if defined(_WIN32) && defined(TVHF_WINDOWS_FAULTS)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <functional>
#include <optional>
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

/// What one call of the commit does instead of going through, for the outcome table: the call
/// is named as in `step_fault::call`.
enum class step_outcome {
    /// Refused before anything happens.
    fails,
    /// Done, then reported as failed, as a server whose answer is lost on the way.
    done_then_fails,
    /// Done, then the process ends (TerminateProcess), as when it is killed right then.
    killed_after,
};

/// The nth call of one kind: "FlushFileBuffers", "rename" (FileRenameInfo or FileRenameInfoEx),
/// "attributes" (FileBasicInfo), "GetFileSizeEx", "CloseHandle" (an explicit close). A failing
/// call counts every call of its kind; "done" counts only the calls that the system did.
struct step_fault {
    const char *call = "";
    int nth = 1;
    step_outcome outcome = step_outcome::fails;
    DWORD error = ERROR_UNEXP_NET_ERR;
    int seen = 0;
    bool fired = false;
};

/// What one read of the copy past the cache meets: an overlapped ReadFile on the handle opened
/// without buffering, whose count comes from GetOverlappedResult.
enum class read_fault {
    /// ReadFile refuses it at once with `error`.
    refused_at_start,
    /// ReadFile starts it; GetOverlappedResult then reports `error` for it.
    failed_at_end,
    /// It goes through, with one byte (`byte`, counted from the read's start) inverted, as a
    /// medium that stores other bytes than it was given.
    byte_inverted,
};

/// The nth read of the copy past the cache, and what it meets.
struct uncached_read_fault {
    int nth = 1;
    read_fault what = read_fault::refused_at_start;
    DWORD error = ERROR_CRC;
    DWORD byte = 0;
    int seen = 0;
    bool fired = false;
    /// The read started, until GetOverlappedResult reports it.
    LPOVERLAPPED started = nullptr;
    BYTE *buffer = nullptr;
    bool answered_at_once = false;
};

/// What FileRemoteProtocolInfo reports on a share: the protocol (WNNC_NET_*) and its version.
struct remote_protocol {
    ULONG protocol = 0x00020000; // WNNC_NET_SMB
    USHORT major = 0, minor = 0, revision = 0;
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
    /// One call of the commit that fails or ends the process.
    std::optional<step_fault> step;
    /// Every file answers FileRemoteProtocolInfo with this, as on a share.
    std::optional<remote_protocol> remote;
    /// One read of the copy past the cache that fails, ends early or alters a byte.
    std::optional<uncached_read_fault> uncached_read;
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
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED at);
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED at, LPDWORD got, BOOL wait);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL WINAPI CloseHandle(HANDLE handle);

} // namespace file_layer::windows_faults

#endif
