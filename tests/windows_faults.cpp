// Built only into file_layer_faults, the file layer that the Windows tests compile and link.

#include "windows_faults.h"

#include "rename_info.h"

#include <cstring>
#include <cwchar>

namespace file_layer::windows_faults {

// Stands between the file layer and Win32: code that calls through TVHF_WIN32 reaches these
// functions, which either pass the call on or answer as the plan in force asks. With `active`
// null, every function here goes straight to the system. The plan also carries state from one call
// to later ones: a rename sets `renamed`, which then alters file identities and flushes, and an
// uncached read leaves its OVERLAPPED address for GetOverlappedResult to recognise.
// faults_in_force points `active` at a plan it owns and clears it when destroyed.
plan *active = nullptr;

namespace {

bool renamed_and_renumbered() {
    return active && active->new_id_at_rename && active->renamed;
}

BOOL failing(DWORD error) {
    ::SetLastError(error);
    // FALSE is 0, so this also serves functions that return a DWORD length and report failure as
    // 0.
    return FALSE;
}

// The call `real` of the kind `call`, as the plan's step fault says.
template <class Call> BOOL steered(const char *call, Call real) {
    // The fault is used by address, not copied, because `seen` and `fired` must persist between
    // calls.
    step_fault *fault = active && active->step ? &*active->step : nullptr;
    if (!fault || fault->fired || std::strcmp(fault->call, call) != 0)
        return real();
    if (fault->outcome == step_outcome::fails) {
        // Counted before the call, and the nth is never made: with nth 2 and `seen` at 0, the
        // first call goes through and the second is refused with nothing done.
        if (++fault->seen != fault->nth)
            return real();
        fault->fired = true;
        return failing(fault->error);
    }
    // For the other outcomes the real call comes first and only successes count, so a genuine
    // failure keeps its own error and does not use up the fault.
    if (!real())
        return FALSE;
    if (++fault->seen != fault->nth)
        return TRUE;
    fault->fired = true;
    if (fault->outcome == step_outcome::killed_after)
        ::TerminateProcess(::GetCurrentProcess(), 9);
    // The work has been done by now; only the answer says it failed.
    return failing(fault->error);
}

} // namespace

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                       DWORD size) {
    if (active && kind == FileBasicInfo)
        return steered("attributes",
                       [&] { return ::SetFileInformationByHandle(file, kind, info, size); });
    if (!active || (kind != FileRenameInfo && kind != file_rename_info_ex))
        return ::SetFileInformationByHandle(file, kind, info, size);
    // Declined before the hook and the step count, so a retry with FileRenameInfo is the first
    // attempt that either of them sees.
    if (kind == file_rename_info_ex && active->decline_rename_ex)
        return failing(ERROR_INVALID_PARAMETER);
    if (active->during_rename)
        active->during_rename();
    if (active->rename == rename_fault::refused)
        return failing(ERROR_WRITE_PROTECT);
    const BOOL done = steered("rename", [&] {
        if (!::SetFileInformationByHandle(file, kind, info, size))
            return FALSE;
        // Set inside the real call, so it holds even when `steered` then reports the completed
        // rename as failed.
        active->renamed = true;
        return TRUE;
    });
    if (!done)
        return FALSE;
    if (active->rename == rename_fault::failed_after_replacing)
        return failing(ERROR_UNEXP_NET_ERR);
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                         DWORD size) {
    if (active && active->remote && kind == FileRemoteProtocolInfo) {
        if (size < sizeof(FILE_REMOTE_PROTOCOL_INFO))
            return failing(ERROR_INVALID_PARAMETER);
        // Answered entirely from the plan; the system is not asked about the handle.
        auto *remote = static_cast<FILE_REMOTE_PROTOCOL_INFO *>(info);
        *remote = FILE_REMOTE_PROTOCOL_INFO{};
        remote->StructureVersion = 2;
        remote->StructureSize = sizeof *remote;
        remote->Protocol = active->remote->protocol;
        remote->ProtocolMajorVersion = active->remote->major;
        remote->ProtocolMinorVersion = active->remote->minor;
        remote->ProtocolRevision = active->remote->revision;
        return TRUE;
    }
    if (!::GetFileInformationByHandleEx(file, kind, info, size))
        return FALSE;
    if (active && kind == FileIdInfo) {
        auto *ids = static_cast<FILE_ID_INFO *>(info);
        if (active->zero_file_ids)
            std::memset(&ids->FileId, 0, sizeof ids->FileId);
        else if (renamed_and_renumbered())
            ids->FileId.Identifier[0] ^= 0x5A;
    }
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (!::GetFileInformationByHandle(file, info))
        return FALSE;
    if (active && active->zero_file_ids)
        info->nFileIndexHigh = info->nFileIndexLow = 0;
    else if (renamed_and_renumbered())
        info->nFileIndexLow ^= 0x5A;
    return TRUE;
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
    if (active && active->refuse_final_path)
        return failing(ERROR_ACCESS_DENIED);
    return ::GetFinalPathNameByHandleW(file, path, size, flags);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part) {
    // MAX_PATH (260) counts the terminating null, so a name of 259 characters passes and one of
    // 260 is refused.
    if (active && active->limit_full_path && std::wcslen(name) >= MAX_PATH)
        return failing(ERROR_FILENAME_EXCED_RANGE);
    return ::GetFullPathNameW(name, size, buffer, file_part);
}

HANDLE WINAPI ReOpenFile(HANDLE original, DWORD access, DWORD sharing, DWORD flags) {
    // `failing` does not fit here: this function reports failure as INVALID_HANDLE_VALUE, not 0.
    if (active && active->refuse_unbuffered && (flags & FILE_FLAG_NO_BUFFERING) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return ::ReOpenFile(original, access, sharing, flags);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED at) {
    // The reads past the cache are the overlapped ones whose count is asked for afterwards.
    uncached_read_fault *fault = active && active->uncached_read && got == nullptr && at != nullptr
                                     ? &*active->uncached_read
                                     : nullptr;
    if (!fault || fault->fired || ++fault->seen != fault->nth)
        return ::ReadFile(file, buffer, size, got, at);
    fault->fired = true;
    if (fault->what == read_fault::refused_at_start)
        return failing(fault->error);
    // Noted before the read starts, so that GetOverlappedResult can match this read by its
    // OVERLAPPED address.
    fault->started = at;
    fault->buffer = static_cast<BYTE *>(buffer);
    if (::ReadFile(file, buffer, size, got, at))
        return TRUE;
    // Saved at once, since a later call could overwrite the thread's last error.
    const DWORD answer = ::GetLastError();
    if (answer == ERROR_IO_PENDING)
        return FALSE;
    // Refused at once (a read at the end, on Wine): a failure at its end is then answered as a
    // read done at once, whose GetOverlappedResult gives the failure.
    if (fault->what == read_fault::failed_at_end) {
        fault->answered_at_once = true;
        return TRUE;
    }
    fault->started = nullptr;
    return failing(answer);
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED at, LPDWORD got, BOOL wait) {
    uncached_read_fault *fault =
        active && active->uncached_read ? &*active->uncached_read : nullptr;
    if (!fault || fault->started == nullptr || fault->started != at)
        return ::GetOverlappedResult(file, at, got, wait);
    // Cleared first, so the fault alters one result and a reused OVERLAPPED is left alone
    // afterwards.
    fault->started = nullptr;
    if (fault->answered_at_once)
        return failing(fault->error);
    if (!::GetOverlappedResult(file, at, got, wait))
        return FALSE;
    if (fault->what == read_fault::failed_at_end)
        return failing(fault->error);
    // A read that ends before the chosen byte stays unchanged: index 512 needs at least 513 bytes.
    if (fault->byte < *got)
        fault->buffer[fault->byte] ^= 0xFF;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    // Fails each flush after the rename, on whichever handle, without counting it as a step;
    // flushes before it go to `steered`.
    if (active && active->fail_flush_after_rename && active->renamed)
        return failing(ERROR_WRITE_FAULT);
    return steered("FlushFileBuffers", [&] { return ::FlushFileBuffers(file); });
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    return steered("GetFileSizeEx", [&] { return ::GetFileSizeEx(file, size); });
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    // A step that `fails` skips the real close, so the handle stays open with its sharing
    // restrictions.
    return steered("CloseHandle", [&] { return ::CloseHandle(handle); });
}

} // namespace file_layer::windows_faults
