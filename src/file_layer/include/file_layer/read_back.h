#pragma once

// Reading a finished copy back from the medium itself, past the system's cache: a failing or
// counterfeit USB stick or SD card can store other bytes than it was given without any error, and
// the cache goes on showing the bytes as written until the medium is unplugged.
// read_back_posix.cpp serves Linux and macOS, read_back_windows.cpp Windows.

#include "file_layer/file.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace file_layer {

/// Bytes that a copy holds at `offset` in place of its source's.
struct patch {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

/// Where a read-back's bytes came from.
enum class reach : std::uint8_t {
    medium,     // every byte read past the system's cache
    cache_only, // the system may have answered from its cache: no proof of what the medium holds
};

/// Syncs `copy`, reads all of it back from the medium and compares it with what it must hold:
/// `source` (read again, its first `source_size` bytes) with `changed` written over it, zero bytes
/// filling any gap between the source's end and `changed`. A difference is a failure that names
/// `destination` and the first byte that differs.
///
/// Linux reads the copy with O_DIRECT where its file system takes it, and otherwise after
/// dropping the file's cached pages; macOS with F_NOCACHE; Windows through a second handle
/// without buffering. Where none of these exists (some network file systems) the bytes come from
/// wherever the system takes them.
result<reach> read_back(const file &copy, const file &source, std::uint64_t source_size,
                        const patch &changed, const std::filesystem::path &source_name,
                        const std::filesystem::path &destination);

/// Called, only in the file layer built for the tests (file_layer_faults on Windows,
/// file_layer_with_seam elsewhere), with each read of the copy: `buffer` holds the `got` bytes
/// the medium returned, from `offset` on; returns 0, or a system error code (errno,
/// GetLastError()) to report as the read's failure. The one in those libraries does nothing: a
/// test links its own in its place to alter the bytes, end the copy sooner or later (`got`, at
/// most the buffer's size), or fail the read, where the system's calls cannot be wrapped
/// (Windows) or the medium lies too well. The program's build never calls it.
int read_back_seam(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t &got);

} // namespace file_layer
