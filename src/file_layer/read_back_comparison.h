#pragma once

// What both read_back files share: the content a copy must hold, built block by block from its
// source, and the comparison with what the medium returned.

#include "file_layer/read_back.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace file_layer::read_back_comparison {

/// Bytes read per call: large, so that a medium read past the cache is read at its speed, and a
/// multiple of every sector and page size that direct reads must be aligned to.
inline constexpr std::size_t block_size = std::size_t{8} << 20;
inline constexpr std::size_t alignment = 4096;
/// Bytes compared at a time, read from the source into a buffer that fits a processor's cache.
inline constexpr std::size_t piece_size = std::size_t{256} << 10;

/// A buffer aligned for direct reads.
class aligned_buffer {
public:
    explicit aligned_buffer(std::size_t size)
        : data_(static_cast<std::uint8_t *>(::operator new (size, std::align_val_t{alignment})))
        , size_(size) {}
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
    ~aligned_buffer() { ::operator delete (data_, std::align_val_t{alignment}); }
    std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t *data_;
    std::size_t size_;
};

/// Compares the copy, block after block in file order, with its source and the patch.
class comparison {
public:
    comparison(const file &source, std::uint64_t source_size, const patch &changed,
               const std::filesystem::path &source_name, const std::filesystem::path &destination);

    /// `block` holds the copy's bytes from `offset` on.
    status check(std::uint64_t offset, std::span<const std::uint8_t> block);
    /// The copy ended at `end`.
    status check_end(std::uint64_t end) const;

private:
    status check_piece(std::uint64_t offset, std::span<const std::uint8_t> piece);
    status differs_at(std::uint64_t offset) const;

    const file &source_;
    std::uint64_t source_size_;
    patch changed_;
    std::uint64_t expected_size_;
    const std::filesystem::path &source_name_;
    const std::filesystem::path &destination_;
    std::vector<std::uint8_t> expected_;
};

} // namespace file_layer::read_back_comparison
