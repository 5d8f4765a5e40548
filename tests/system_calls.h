#pragma once

// Linux only: the core's system calls, linked through wrappers (-Wl,--wrap=NAME, the list in
// tests/CMakeLists.txt) that fault_test, convert_once and editor_test share. An armed fault acts
// on the nth call of its kind; every other call goes through to the system.
#ifdef __linux__

#include "conversion_steps.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace system_calls {

using conversion_steps::call;
using conversion_steps::call_ref;

/// What one armed call does instead of going through.
struct fault {
    call_ref at;
    /// The call fails with this error.
    int error = 0;
    /// A read or copy reports the end of the data (0).
    bool ends = false;
    /// The read goes through and returns the byte at this index of its buffer inverted: a medium
    /// that gives back other bytes than it was given.
    long invert = -1;
    /// Runs just before the call, which then goes through: another program's doing, or a note.
    std::function<void()> meanwhile = {};
    /// Runs once the call has returned.
    std::function<void()> afterwards = {};
    /// The call goes through, and is then reported as failed with `error` when it succeeded:
    /// done, but the answer says otherwise (a server whose reply was lost).
    bool done_first = false;

    int seen = 0;
    bool fired = false;
};

/// Fails the call with `error`.
inline fault fail(call_ref at, int error = EIO) {
    return {.at = std::move(at), .error = error};
}
/// A read or kernel copy that reports the end of the data there.
inline fault end_early(call_ref at) {
    return {.at = std::move(at), .ends = true};
}
/// A read that returns the byte at `index` of its buffer inverted.
inline fault invert_byte(call_ref at, long index) {
    return {.at = std::move(at), .invert = index};
}
/// Runs `action` just before the call.
inline fault meanwhile(call_ref at, std::function<void()> action) {
    return {.at = std::move(at), .meanwhile = std::move(action)};
}
/// Runs `action` once the call has returned: a test changes the medium once the copy's data is
/// synced, or ends the process right after a step.
inline fault afterwards(call_ref at, std::function<void()> action) {
    return {.at = std::move(at), .afterwards = std::move(action)};
}
/// Makes the call, then reports it as failed with `error` (when it succeeded).
inline fault fail_after_doing(call_ref at, int error = EIO) {
    return {.at = std::move(at), .error = error, .done_first = true};
}
/// Only notes, in `fired`, that the call was made.
inline fault observe(call_ref at) {
    return meanwhile(std::move(at), [] {});
}

/// The faults of the case now running. Each counts the calls of its kind, in whichever process
/// makes them (a fork starts with its parent's counts).
extern std::vector<fault> armed;

/// When set, every openat that asks for an unnamed file (O_TMPFILE) is declined with EOPNOTSUPP,
/// as FAT, exFAT and NTFS through FUSE and NFS do, whichever call it is.
extern bool no_unnamed_files;

/// The name that the openat now running opens, for a fault's `meanwhile`.
extern std::string opening;

/// Called with the arguments of each waitpid() before it is made, when set.
extern std::function<void(pid_t pid, int options)> before_waitpid;

/// What fstatfs and statx answer about every file while a case sets it, whatever file system
/// the suite runs on: the kind, direct-I/O alignment and block device of the case's choosing.
/// These calls are not counted as steps.
struct file_system_answer {
    /// fstatfs's f_type.
    long type = 0xEF53; // ext4
    /// statx fails with this error.
    int statx_error = 0;
    /// stx_dio_offset_align and stx_dio_mem_align; empty: STATX_DIOALIGN absent from stx_mask.
    std::optional<unsigned> alignment = 512;
    /// stx_dev_major and stx_dev_minor.
    unsigned major = 7, minor = 0;
};
extern std::optional<file_system_answer> file_system;

/// When set, a name under /sys/dev/block/ given to open, access or opendir is looked up under
/// this folder instead (`/sys/dev/block/7:0` as `<sysfs>/sys/dev/block/7:0`): a sysfs the case
/// builds, with the block devices it describes.
extern std::string sysfs;

/// Seconds that clock_gettime(CLOCK_REALTIME) answers ahead of the system's clock: how a case
/// makes a file look as old as it likes without waiting. Not counted as a step.
extern long clock_ahead;

/// Called with the buffer of each pread before it is made, when set.
extern std::function<void(int fd, const void *buffer, std::size_t n)> before_pread;

/// Starts noting the name of every call this process makes through the wrappers, in order.
void start_recording();
/// The calls noted since start_recording(), which it ends.
std::vector<std::string> stop_recording();

} // namespace system_calls

#endif
