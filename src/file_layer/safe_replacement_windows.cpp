// Windows. Linux and macOS: safe_replacement_posix.cpp.
//
// One way on every volume: the copy is written to a hidden temporary file, read back through a
// handle without buffering (read_back_windows.cpp), renamed over the chosen name in one call and
// shown only then, its read-only flag set in the same call that clears the hidden one. Until the
// rename is tried a failure marks the file for deletion; from then on nothing does, since a
// rename reported as failed may have put it under the chosen name. A kill before the rename
// leaves the hidden file, which the next conversion into the folder removes. Every path reaches
// the system in its long form, and what virus scanners and indexers do to a fresh file is
// waited out.

#include "rename_info.h"
#include "safe_replacement.h"
#include "temporary_name.h"
#include "win32_support.h"

#include <cstddef>
#include <vector>

namespace file_layer {

using namespace win32;

namespace {

// "FILE_DISPOSITION_INFO": the file goes when its last handle closes, the process's death
// included. A read-only file cannot be so marked.
bool mark_for_deletion(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return TVHF_WIN32(SetFileInformationByHandle)(handle, FileDispositionInfo, &disposition,
                                                  sizeof disposition);
}

bool rename_by_handle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags,
                      const std::wstring &target) {
    rename_info info(flags, target);
    return TVHF_WIN32(SetFileInformationByHandle)(handle, kind, info.data(), info.size());
}

// Errors with which a system or file system declines FileRenameInfoEx (Windows before 10 1809,
// FAT32, exFAT, some servers, Wine) rather than the rename itself.
bool declined(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the open file `handle` over `target` (a long path) in one call. POSIX semantics
// replace a destination that another program holds open with delete sharing, and the Ex class
// ignores the read-only flag of an earlier copy. Where the Ex class is declined, FileRenameInfo
// replaces no read-only file: the destination's flag goes for that call and comes back if it
// fails. False with the system's error set.
bool rename_over(HANDLE handle, const std::wstring &target) {
    if (rename_by_handle(handle, file_rename_info_ex,
                         rename_replace_if_exists | rename_posix_semantics |
                             rename_ignore_readonly_attribute,
                         target))
        return true;
    if (!declined(TVHF_WIN32(GetLastError)()))
        return false;
    const DWORD attributes = TVHF_WIN32(GetFileAttributesW)(target.c_str());
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only &&
        !TVHF_WIN32(SetFileAttributesW)(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    if (rename_by_handle(handle, FileRenameInfo, TRUE, target))
        return true;
    const DWORD error = TVHF_WIN32(GetLastError)();
    if (read_only)
        TVHF_WIN32(SetFileAttributesW)(target.c_str(), attributes);
    TVHF_WIN32(SetLastError)(error);
    return false;
}

// What a name opens, to choose the words after a failed rename that left the name without the
// copy: the file's ids, and where it has none, its size and the time of its last change.
struct name_state {
    bool exists = false;
    file_ids ids;
    std::int64_t size = 0;
    std::int64_t changed = 0;
};

name_state state_of(const fs::path &name) {
    name_state state;
    file opened = open_for_attributes(name);
    if (!opened.is_open())
        return state;
    state.exists = true;
    state.ids = ids_of(opened.native());
    FILE_STANDARD_INFO standard{};
    if (TVHF_WIN32(GetFileInformationByHandleEx)(opened.native(), FileStandardInfo, &standard,
                                                 sizeof standard))
        state.size = standard.EndOfFile.QuadPart;
    FILE_BASIC_INFO basic{};
    if (TVHF_WIN32(GetFileInformationByHandleEx)(opened.native(), FileBasicInfo, &basic,
                                                 sizeof basic))
        state.changed = basic.ChangeTime.QuadPart;
    return state;
}

bool unchanged(const name_state &before, const name_state &after) {
    if (before.exists != after.exists)
        return false;
    if (!before.exists)
        return true;
    if (const auto same = same_ids(before.ids, after.ids))
        return *same;
    return before.size == after.size && before.changed == after.changed;
}

// Whether `name` opens the file that `handle` has open: by ids, and where the volume gives none
// (a server that reports zero), by the names the system resolves both to.
bool leads_to(const fs::path &name, HANDLE handle) {
    file opened = open_for_attributes(name);
    if (!opened.is_open())
        return false;
    if (const auto same = same_ids(ids_of(handle), ids_of(opened.native())))
        return *same;
    const auto ours = final_path(handle);
    const auto there = ours ? final_path(opened.native()) : std::nullopt;
    return ours && there && *ours == *there;
}

// What a conversion killed before its rename, or cut off by a crash or a power loss, leaves: a
// hidden temporary file, removed by the next conversion into the folder. Only a plain file of
// ours: the name exactly, opened without following a reparse point ("CreateFileW":
// FILE_FLAG_OPEN_REPARSE_POINT), and nothing read-only, linked or redirected; no attribute is
// changed on what stays. A running conversion's file is open without delete sharing, so the open
// here fails on it and it is left alone.
void remove_leftovers(const fs::path &folder) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = win32_path(folder / temporary_names::wildcard<wchar_t>());
    const HANDLE search = TVHF_WIN32(FindFirstFileExW)(pattern.c_str(), FindExInfoBasic, &found,
                                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    constexpr DWORD spared =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
    do {
        if (!temporary_names::recognised(found.cFileName) || (found.dwFileAttributes & spared) != 0)
            continue;
        file leftover = adopt(TVHF_WIN32(CreateFileW)(
            win32_path(folder / found.cFileName).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!leftover.is_open())
            continue;
        // Checked again on what was opened, which may not be what was listed.
        BY_HANDLE_FILE_INFORMATION info{};
        if (TVHF_WIN32(GetFileInformationByHandle)(leftover.native(), &info) &&
            (info.dwFileAttributes & spared) == 0 && info.nNumberOfLinks == 1)
            mark_for_deletion(leftover.native());
    } while (TVHF_WIN32(FindNextFileW)(search, &found));
    TVHF_WIN32(FindClose)(search);
}

} // namespace

result<temporary_file> temporary_file::create_beside(const fs::path &destination) {
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";
    remove_leftovers(folder);
    // In the destination's folder so that the rename stays on one volume. CREATE_NEW never opens
    // an existing file; a name already taken is just drawn again. Hidden while it is written (the
    // leading dot hides nothing on Windows); DELETE access for the rename and the deletion through
    // this handle. Reading is shared for the read-back's own handle without buffering, which
    // ReOpenFile gets on every volume because nothing marks this file for deletion (an open of a
    // file whose deletion is pending fails: "CreateFileW", Files); no one else may write or
    // delete it, so the sweep of leftovers leaves it alone.
    const bool existed =
        TVHF_WIN32(GetFileAttributesW)(win32_path(destination).c_str()) != INVALID_FILE_ATTRIBUTES;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = folder / temporary_names::make<wchar_t>();
        file handle = adopt(TVHF_WIN32(CreateFileW)(
            win32_path(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
            nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (handle.is_open()) {
            temporary_file created(std::move(handle), std::move(name));
            created.destination_existed_ = existed;
            return created;
        }
        if (TVHF_WIN32(GetLastError)() != ERROR_FILE_EXISTS)
            return fail<temporary_file>(operation::create_file_in, folder);
    }
    return fail<temporary_file>(operation::create_file_in, folder, ERROR_FILE_EXISTS);
}

temporary_file::~temporary_file() {
    // Once a rename has been tried, the handle may hold the file under the chosen name: it is
    // closed unmarked.
    if (committed_ || rename_tried_ || path_.empty() || !handle_.is_open())
        return;
    mark_for_deletion(handle_.native());
    handle_ = file();
}

status temporary_file::take_attributes(const source_attributes &attributes, bool keep_mtime,
                                       const fs::path &name) {
    read_only_ = (attributes.mode & 0222) == 0;
    source_attributes writable = attributes;
    writable.mode |= 0200;
    return apply_attributes(handle_, writable, keep_mtime, name);
}

// Clears the hidden flag and sets the read-only one in one call: the file is never hidden and
// read-only at once, which the sweep would spare.
status temporary_file::show(const fs::path &destination) {
    const HANDLE handle = handle_.native();
    const DWORD attributes = attributes_of_handle(handle);
    DWORD shown = attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL};
    if (read_only_)
        shown |= FILE_ATTRIBUTE_READONLY;
    if (attributes == INVALID_FILE_ATTRIBUTES || !set_attributes(handle, shown))
        return not_confirmed(
            failure<std::monostate>(system_failure(operation::unhide, destination)).error());
    return ok();
}

result<file_identity_and_size> temporary_file::put_in_place(const fs::path &destination) {
    using placed_copy = file_identity_and_size;
    const HANDLE handle = handle_.native();
    const auto failed = [&](operation what, DWORD error = TVHF_WIN32(GetLastError)()) {
        return failure<placed_copy>(system_failure(what, destination, error));
    };
    // The times given after the read-back, on disk before the name: the read-back's flush took
    // the data.
    if (!TVHF_WIN32(FlushFileBuffers)(handle))
        return failed(operation::sync);

    // A scanner that holds the destination is waited out; a rename that waits on another
    // program's oplock or lease waits inside the call ("Oplock semantics" of
    // IRP_MJ_SET_INFORMATION). The file stays hidden and unmarked meanwhile: a kill leaves a
    // hidden leftover, not a visible half-made file and not a lost copy.
    const std::wstring target = win32_path(destination);
    const name_state before = state_of(destination);
    rename_tried_ = true;
    if (!retrying(target, [&] { return rename_over(handle, target); })) {
        const DWORD error = TVHF_WIN32(GetLastError)();
        return rename_failed(destination, !unchanged(before, state_of(destination)), error);
    }
    committed_ = true;

    // The flush then asks the system to write what the handle changed (FlushFileBuffers); no page
    // promises that it makes the rename itself durable on FAT32, exFAT or a server.
    if (auto shown = show(destination); !shown)
        return result<placed_copy>::failure(shown.error());
    if (!TVHF_WIN32(FlushFileBuffers)(handle))
        return not_confirmed<placed_copy>(failed(operation::sync).error());
    // What the file is after the rename, from its own handle: FAT may renumber a renamed file
    // (BY_HANDLE_FILE_INFORMATION, Remarks).
    auto placed = identity_and_size_of(handle_, destination);
    if (!placed)
        return not_confirmed<placed_copy>(failure<placed_copy>(placed.error()).error());
    if (auto closed = handle_.close(destination); !closed)
        return not_confirmed<placed_copy>(failure<placed_copy>(closed.error()).error());
    return placed;
}

// A rename reported as failed may have happened all the same (a server that did it and lost its
// answer): where the name now opens this very file, the copy is there, and it is shown as after
// a rename that succeeded. Otherwise the handle is closed unmarked: where the name still opens
// what it opened, the rename did not happen and the hidden file goes as a leftover does, by its
// own name, which the copy under the chosen name does not have; where the name changed, the
// hidden file may be the only whole copy, and it stays until the next conversion into the
// folder.
result<file_identity_and_size>
temporary_file::rename_failed(const fs::path &destination, bool name_changed, unsigned long error) {
    using placed_copy = file_identity_and_size;
    file_layer::error failed = system_failure(operation::replace, destination, error);
    if (leads_to(destination, handle_.native())) {
        committed_ = true;
        if (auto shown = show(destination); !shown)
            return result<placed_copy>::failure(shown.error());
        handle_ = file();
        return not_confirmed<placed_copy>(failure<placed_copy>(failed).error());
    }
    handle_ = file();
    if (name_changed) {
        failed.state = destination_state::previous_may_be_lost;
        return failure<placed_copy>(failed);
    }
    remove_leftovers(path_.parent_path());
    return failure<placed_copy>(failed);
}

} // namespace file_layer
