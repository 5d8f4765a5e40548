#pragma once

// The layer's own operations on open files: what write_copy is made of.

#include "file_layer/file.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace file_layer {

/// Whether the file read as `before` has changed by `now`: its size, its modification time, or
/// its change time, which shows a write whose modification time was put back.
inline bool changed(const source_attributes &before, const source_attributes &now) {
    return now.size != before.size || now.mtime_sec != before.mtime_sec ||
           now.mtime_nsec != before.mtime_nsec || now.ctime_sec != before.ctime_sec ||
           now.ctime_nsec != before.ctime_nsec;
}

/// Opens a file for reading without blocking, whatever it is (a pipe, a device, a folder).
result<file> open_for_reading(const std::filesystem::path &name);

/// `opened` with its attributes, or why either failed; anything but a regular file is refused.
result<source_file> with_attributes(result<file> opened, const std::filesystem::path &name);

/// What the open file `f` reports now, to tell whether it changed since it was opened.
result<source_attributes> attributes_of(const file &f, const std::filesystem::path &name);

/// Copies the whole content of `from` into `to` (both at offset 0) inside the kernel where it
/// can, without passing the data through this process.
status copy_contents(const file &from, const file &to, const std::filesystem::path &from_name,
                     const std::filesystem::path &to_name);

/// The same copy through a buffer in this process, for where the system cannot do it itself.
status copy_through_buffer(const file &from, const file &to, const std::filesystem::path &from_name,
                           const std::filesystem::path &to_name);

status write_at(const file &f, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                const std::filesystem::path &name);

/// Gives `f` its access time, and its modification time too when `keep_mtime` (otherwise the time
/// of the last write stays); on Windows also the source's read-only flag. On POSIX the permission
/// bits come with the commit (temporary_file::take_attributes), so that until the copy stands
/// under its name only its owner may open it. The bits never grant a group or others more than
/// the source does: a source with an access ACL gives a copy for its owner only, and a copy whose
/// group is not the source's (a setgid folder) gets no group bits.
status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const std::filesystem::path &name);

} // namespace file_layer
