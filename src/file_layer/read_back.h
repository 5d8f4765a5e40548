#pragma once

// Reading a finished copy back from the medium itself, past the system's cache: a failing or
// counterfeit USB stick or SD card can store other bytes than it was given without any error, and
// the cache goes on showing the bytes as written until the medium is unplugged. read_back.cpp
// holds the loop and the comparison; the reader, each system's way of getting past its cache, is
// in read_back_posix.cpp (Linux and macOS) and read_back_windows.cpp (Windows).

#include "file_layer/write_copy.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace file_layer {

/// Bytes read per call: large, so that a medium read past the cache is read at its speed, and a
/// multiple of every sector and page size that reads past the cache must be aligned to. Two such
/// buffers take what one of 8 MiB did: a small image pays for every page of them.
inline constexpr std::size_t read_back_block = std::size_t{4} << 20;
inline constexpr std::size_t read_back_alignment = 4096;

/// Reads a synced copy past the system's cache where it can, block after block.
class medium_reader {
public:
    /// Syncs the copy's data, so that what is read past the cache is what the medium holds.
    static result<medium_reader> open(const file &copy, const std::filesystem::path &destination);
    medium_reader(medium_reader &&) noexcept;
    medium_reader &operator=(medium_reader &&) = delete;
    ~medium_reader();

    /// Makes every page of a buffer (aligned) present and writable before the first read into
    /// it: btrfs, for one, serves a direct read into pages not yet there from its cache.
    static void make_present(std::span<std::uint8_t> buffer);

    /// Starts reading up to `buffer.size()` bytes (aligned, as `buffer` is) at `offset`, so that
    /// the medium reads while the caller compares the block before. One read at a time: `buffer`
    /// is the reader's until `wait` returns, or until the reader is gone.
    void start(std::uint64_t offset, std::span<std::uint8_t> buffer);
    /// The bytes that the read started last brought; 0 at the end.
    result<std::size_t> wait();
    /// Whether a read that returns fewer bytes than asked for has met the copy's end: a read past
    /// the cache comes short only there.
    bool short_read_is_the_end() const;
    /// Whether every block so far came from the medium itself.
    reach reached() const;

private:
    struct state;
    explicit medium_reader(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

/// Reads all of `copy` back through a medium_reader and compares it with what it must hold:
/// `source` (read again, its first `source_size` bytes) with `changes` written over it. A
/// difference is a failure that names `destination` and the first byte that differs.
result<reach> read_back(const file &copy, const file &source, std::uint64_t source_size,
                        const patch &changes, const std::filesystem::path &source_name,
                        const std::filesystem::path &destination);

} // namespace file_layer
