// Linux and macOS. Windows: read_back_windows.cpp.

#include "posix_support.h"
#include "read_back_support.h"

namespace file_layer {

using namespace posix;
using namespace read_back_support;

namespace {

// How the copy's descriptor reads past the cache; put back as it was when this ends.
class uncached_reading {
public:
    explicit uncached_reading(int fd)
        : fd_(fd)
        , flags_(::fcntl(fd, F_GETFL)) {
#ifdef __linux__
        // O_DIRECT wants aligned buffers, offsets and lengths; file systems without it refuse it
        // here (before 6.6, tmpfs), or at the first read when the alignment does not suit them.
        direct_ = flags_ >= 0 && ::fcntl(fd, F_SETFL, flags_ | O_DIRECT) == 0;
        if (!direct_)
            drop_cache();
#elif defined(__APPLE__)
        ::fcntl(fd, F_NOCACHE, 1);
#endif
    }
    uncached_reading(const uncached_reading &) = delete;
    uncached_reading &operator=(const uncached_reading &) = delete;
    ~uncached_reading() {
#ifdef __linux__
        if (direct_)
            ::fcntl(fd_, F_SETFL, flags_);
#elif defined(__APPLE__)
        ::fcntl(fd_, F_NOCACHE, 0);
#endif
    }

    bool direct() const {
        return direct_;
    }

    // The synced file's pages are clean, so the kernel drops them and the reads that follow go to
    // the medium; what its read-ahead brings in then is what the medium holds.
    void give_up_direct() {
#ifdef __linux__
        if (direct_)
            ::fcntl(fd_, F_SETFL, flags_);
        direct_ = false;
        drop_cache();
#endif
    }

private:
#ifdef __linux__
    void drop_cache() const {
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    }
#endif
    int fd_;
    int flags_;
    bool direct_ = false;
};

} // namespace

result<reach> read_back(const file &copy, const file &source, std::uint64_t source_size,
                        const patch &changed, const fs::path &source_name,
                        const fs::path &destination) {
#ifdef __linux__
    // The data only: the commit's fsync follows for the rest.
    if (::fdatasync(copy.native()) != 0)
        return fail<reach>(operation::sync, destination);
#else
    if (sync_to_disk(copy.native()) != 0)
        return fail<reach>(operation::sync, destination);
#endif
    comparison compare(source, source_size, changed, source_name, destination);
    aligned_buffer buffer(block_size);
    uncached_reading reading(copy.native());
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t n =
            ::pread(copy.native(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An alignment this file system does not take.
            if (errno == EINVAL && reading.direct()) {
                reading.give_up_direct();
                continue;
            }
            return fail<reach>(operation::read_back, destination);
        }
        auto got = static_cast<std::size_t>(n);
        if (const int error = read_back_seam(offset, std::span(buffer.data(), buffer.size()), got);
            error != 0)
            return fail<reach>(operation::read_back, destination, error);
        if (got == 0)
            break;
        const std::span block(buffer.data(), got);
        if (auto same = compare.check(offset, block); !same)
            return result<reach>::failure(same.error());
        offset += got;
        // A direct read comes short only at the end of the file.
        if (reading.direct() && got < buffer.size())
            break;
    }
    if (auto whole = compare.check_end(offset); !whole)
        return result<reach>::failure(whole.error());
    return reach::medium;
}

} // namespace file_layer
