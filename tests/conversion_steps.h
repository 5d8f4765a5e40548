#pragma once

// The steps of a conversion on Linux, in the order they run, each named and mapped to the system
// call that performs it: the one description that fault_test's rows, kill_test's kill points
// and the check of the order itself (fault_test's steps_in_order) take their calls from. When the
// file layer changes the order of its calls, this table changes, and nothing else.

#include <string>
#include <string_view>
#include <vector>

namespace conversion_steps {

/// The nth call of `call`, counted from the conversion's start. "copy" counts the two kernel
/// copies (copy_file_range, sendfile) together, so that a file system that declines the first
/// still has the same steps.
struct call_ref {
    std::string call;
    int nth = 1;
};

inline call_ref call(std::string name, int nth = 1) {
    return {std::move(name), nth};
}

/// How the copy is made: an unnamed temporary file or a named one, onto an existing file or a
/// new name, and an image of one kernel-copy slice (32 MiB) or of two.
struct way {
    bool unnamed = true;
    bool existing = true;
    bool two_slices = false;
};

struct step {
    std::string name;
    call_ref at;
    /// Whether the copy stands under the chosen name when this call is made.
    bool in_place = false;
    /// Whether a temporary file stands in the folder, not yet known to its guardian, when this
    /// call is made: a kill there leaves it for the next conversion into the folder to sweep.
    bool left_to_sweep = false;
};

/// Every call a conversion makes through the wrappers, in its own process, in order. The
/// read-back of an image larger than one read (4 MiB) makes more reads than listed; the steps
/// after it keep their numbers.
inline std::vector<step> steps_of(const way &w) {
    std::vector<step> steps;
    bool in_place = false;
    const auto add = [&](std::string name, std::string call, bool left_to_sweep = false) {
        int nth = 1;
        for (const step &earlier : steps)
            nth += earlier.at.call == call ? 1 : 0;
        steps.push_back({std::move(name), {std::move(call), nth}, in_place, left_to_sweep});
    };
    // From here on the copy stands under the chosen name.
    const auto put_in_place = [&](std::string name, std::string call) {
        add(std::move(name), std::move(call));
        in_place = true;
    };
    // A guardian, which removes a named file if the conversion dies, is started by a child that
    // only forks it; the parent's end of their channel is closed once it has.
    const auto start_guardian = [&] {
        add("waiting for the guardian's starter", "waitpid");
        add("starting the guardian", "close");
    };

    // Only its owner may open the copy until it stands under its name.
    const auto give_permissions = [&] {
        add("taking the permissions", "fchmod");
        add("syncing its permissions", "fsync");
    };

    add("reading the old signature", "pread");
    add("looking whether the destination is the source", "stat");
    add("creating the unnamed file", "openat");
    if (!w.unnamed) {
        start_guardian();
        add("creating the named file", "openat");
        add("telling the guardian the name", "send", true);
        // Opened again and locked, so that it stays held once the first descriptor is closed.
        add("opening it again to hold it", "openat");
    }
    add("trying a reflink", "ioctl");
    add("copying the first slice", "copy");
    if (w.two_slices)
        add("copying the next slice", "copy");
    add("finding the source's end", "copy");
    add("writing the signature", "pwrite");
    add("syncing the copy's data", "fdatasync");
    add("reading the copy's flags", "fcntl");
    add("reading past the cache", "fcntl");
    // The next block is asked of the kernel's ring while the last is compared; the wrapper reads
    // each at once.
    add("setting up the kernel's reading ring", "io_uring_queue_init");
    add("asking for the copy's first block", "io_uring_submit");
    add("reading the copy back", "pread");
    add("reading the source again", "pread");
    add("reading through the cache again", "fcntl");
    add("taking the times", "futimens");
    add("syncing the copy", "fsync");
    if (w.unnamed && !w.existing) {
        put_in_place("linking it in", "linkat");
        give_permissions();
        add("closing it in place", "close");
    } else if (w.unnamed) {
        // Linked under a fresh name of its own, watched over for that moment, then renamed.
        add("linking it in, onto a name taken", "linkat");
        start_guardian();
        add("linking it under a fresh name", "linkat");
        add("telling the guardian the fresh name", "send", true);
        put_in_place("renaming it into place", "renameat");
        add("telling the guardian to keep it", "send");
        give_permissions();
        add("closing it in place", "close");
    } else {
        add("closing it", "close");
        put_in_place("renaming it into place", "renameat");
        add("telling the guardian to keep it", "send");
        give_permissions();
    }
    add("syncing the folder", "fsync");
    if (!w.unnamed)
        add("giving its times again", "futimens");
    add("looking whether the name opens the copy", "stat");
    if (!w.unnamed)
        add("closing the copy held", "close");
    if (!w.unnamed || w.existing)
        add("closing the channel to the guardian", "close");
    add("closing the folder", "close");
    add("closing the source", "close");
    return steps;
}

/// The step called `name` on `w`; an empty call when there is none.
inline call_ref at(const way &w, std::string_view name) {
    for (step &s : steps_of(w)) {
        if (s.name == name)
            return std::move(s.at);
    }
    return {};
}

} // namespace conversion_steps
