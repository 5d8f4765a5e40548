#pragma once

// A failure written out in English for a test's own messages and checks: the operation, the file,
// the system's words and the numbers, so that a failing test says what the program reported.

#include "file_layer/file.h"
#include "file_layer/result.h"

#include <filesystem>
#include <sstream>
#include <string>

/// A path as UTF-8 text; with backslashes on Windows, as Windows shows paths.
inline std::string displayed(const std::filesystem::path &name) {
#ifdef _WIN32
    const auto text = std::filesystem::path(name).make_preferred().u8string();
#else
    const auto text = name.u8string();
#endif
    return std::string(text.begin(), text.end());
}

/// The system's code of a failure (errno, or GetLastError() on Windows) as a number: the one
/// place the tests read it. A code of another category than the system's is none of its numbers.
inline int code_of(const file_layer::error &failed) {
    return failed.code.category() == file_layer::system_code(0).category() ? failed.code.value()
                                                                           : -1;
}

inline std::string described(const file_layer::error &failed) {
    using file_layer::reason;
    static const char *const operations[] = {
        "cannot open",
        "cannot read",
        "cannot write",
        "cannot create a file in",
        "cannot create",
        "cannot copy",
        "cannot copy to",
        "cannot read the attributes of",
        "cannot set the permissions of",
        "cannot set the times of",
        "cannot close",
        "cannot sync",
        "cannot sync the folder of",
        "cannot replace",
        "cannot open the folder",
        "cannot read the link",
        "cannot follow the link",
        "cannot follow the links of",
        "cannot read back",
        "cannot unhide",
    };
    std::ostringstream text;
    const std::string file = displayed(failed.file);
    const char *what = operations[static_cast<int>(failed.what)];
    if (failed.state == file_layer::destination_state::copy_unconfirmed)
        text << "the copy was written to '" << file
             << "', but the system did not confirm that it is on disk: ";
    switch (failed.why) {
    case reason::system:
        text << what << " '" << file << "': " << failed.code.message();
        break;
    case reason::copy_ended_early:
        text << what << " '" << file << "': the copy ended after " << failed.at << " of its "
             << failed.expected << " bytes";
        break;
    case reason::source_changed:
        text << what << " '" << file << "': the image changed while it was being copied";
        break;
    case reason::medium_differs:
        text << "the copy for '" << file
             << "' read back from the medium differs from what was written, first at byte "
             << failed.at << " (0x" << std::uppercase << std::hex << failed.at << std::dec
             << "): the medium may be failing, so the copy was not kept";
        break;
    case reason::same_as_source:
        text << what << " '" << file << "': it is the source file itself";
        break;
    case reason::not_regular_file:
        text << what << " '" << file << "': not a regular file";
        break;
    case reason::another_users_link:
        text << what << " '" << file << "': a link another user planted";
        break;
    case reason::other_file_in_place:
        text << "'" << file << "' opens another file than the one read back";
        break;
    case reason::other_size_in_place:
        text << "'" << file << "' holds " << failed.at << " bytes, not the " << failed.expected
             << " read back";
        break;
    }
    if (failed.state == file_layer::destination_state::previous_may_be_lost)
        text << " (the replaced file may be gone)";
    return text.str();
}
