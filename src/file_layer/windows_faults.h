#pragma once

// Windows only: what the tests make the Windows file layer meet that Wine does not imitate, such
// as a file server that reports no file ids, refuses links or drops a cleared deletion. The
// program never sets it; a test points `active` at a plan for as long as it needs it. (GNU ld's
// --wrap, which the Linux tests use, does not reach calls that MinGW imports through __imp_.)
#ifdef _WIN32

namespace file_layer::windows_faults {

/// How the temporary file is kept at the commit; `chosen` lets the volume decide.
enum class keeping {
    chosen,
    /// Linked to its final name, the deletion armed on its temporary name until the close.
    link,
    /// Renamed, its delete-on-close cleared with FileDispositionInfoEx.
    clear_on_close,
    /// Created plainly, marked with FileDispositionInfo, unmarked and renamed (FAT32, exFAT).
    clear_mark,
};

struct plan {
    keeping forced = keeping::chosen;
    /// FileIdInfo and the 64-bit file index report zero, as some file servers do.
    bool zero_file_ids = false;
    /// Every link through a handle fails with ERROR_NOT_SUPPORTED.
    bool refuse_links = false;
    /// Clearing the deletion reports success and changes nothing, as a server that drops the flag.
    bool drop_cleared_deletion = false;
    /// The flush after the file is in place fails, as a medium pulled out at that moment would.
    bool fail_flush_after_the_step = false;
};

/// Null in the program.
extern plan *active;

} // namespace file_layer::windows_faults

#endif
