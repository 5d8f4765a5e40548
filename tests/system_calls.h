#pragma once

// Linux only: the core's system calls, linked through wrappers (-Wl,--wrap=NAME, the list in
// tests/CMakeLists.txt) that fault_test, convert_once and editor_test share. An armed fault acts
// on the nth call of its kind; every other call goes through to the system.
#ifdef __linux__

#include "conversion_steps.h"

#include <cerrno>
#include <functional>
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

/// Starts noting the name of every call this process makes through the wrappers, in order.
void start_recording();
/// The calls noted since start_recording(), which it ends.
std::vector<std::string> stop_recording();

} // namespace system_calls

#endif
