#pragma once

// For the tests that run whole conversions as child processes and, as a subreaper
// (PR_SET_CHILD_SUBREAPER), inherit the guardians those conversions leave behind.

#ifdef __linux__
#include <cerrno>
#include <sys/wait.h>

/// Waits for every process of the conversion that outlived it: its guardians, orphaned and
/// reparented to this process, a subreaper. True once none is left.
inline bool wait_for_its_other_processes() {
    for (;;) {
        if (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR)
            continue;
        return errno == ECHILD;
    }
}
#endif
