// Linux and macOS. Windows: read_back_windows.cpp.

#include "posix_support.h"
#include "read_back.h"

#include <cstring>
#include <sys/mman.h>

#ifdef __linux__
#include <dirent.h>
#include <liburing.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
#endif

namespace file_layer {

using namespace posix;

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

#ifdef __linux__
// Reads the first line of a file of sysfs; empty when there is none.
std::string first_line_of(const std::string &name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string line(text, static_cast<std::size_t>(n > 0 ? n : 0));
    return line.substr(0, line.find('\n'));
}

// Whether a direct read of the block device whose folder in sysfs is `device` reaches what that
// device stores, as far as sysfs tells: a partition as its disk does; a loop device only when it
// reads its backing file with direct I/O (dio 1: otherwise through the host's cache), whatever
// holds that file; a device-mapper or md device when every device under it does. Anything else
// that sysfs does not show whole is not taken on trust.
bool device_reads_past_the_cache(const std::string &device, int depth) {
    if (depth > 8 || ::access(device.c_str(), F_OK) != 0)
        return false;
    if (::access((device + "/partition").c_str(), F_OK) == 0)
        return device_reads_past_the_cache(device + "/..", depth + 1);
    if (::access((device + "/loop").c_str(), F_OK) == 0)
        return first_line_of(device + "/loop/dio") == "1";
    DIR *under = ::opendir((device + "/slaves").c_str());
    if (under == nullptr)
        return false;
    bool all = true;
    int count = 0;
    while (const dirent *entry = ::readdir(under)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        ++count;
        all = all && device_reads_past_the_cache(device + "/slaves/" + entry->d_name, depth + 1);
    }
    ::closedir(under);
    // A device-mapper device with nothing under it may map memory or nothing at all.
    const bool mapper = ::access((device + "/dm").c_str(), F_OK) == 0;
    return all && (count > 0 || !mapper);
}

// Whether a direct read of the file `fd` reaches the medium, by the kernel's own word; anything
// it does not say counts as no. A FUSE driver (ntfs-3g, exfat-fuse, fusefat) gets the read but
// itself reads the device through the host's cache. tmpfs and ramfs have no medium. btrfs serves
// some direct reads from its cache (into a buffer whose pages are not there yet, and all of
// compressed data) and says nothing that tells those apart. The file system states a direct-I/O
// alignment only for a file it reads directly: 0, or no answer, for ext4 with data=journal (chattr
// +j), tmpfs and btrfs, and on kernels before 6.1. Below the file system, the block device that
// statx names must read past the cache itself; a file system without one (NFS, overlay) is not
// taken on trust.
bool direct_reads_reach_the_medium(int fd) {
    constexpr long fuse_magic = 0x65735546, tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6,
                   btrfs_magic = 0x9123683e;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    for (const long cached : {fuse_magic, tmpfs_magic, ramfs_magic, btrfs_magic})
        if (static_cast<long>(fs.f_type) == cached)
            return false;
#ifdef STATX_DIOALIGN
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0 ||
        (st.stx_mask & STATX_DIOALIGN) == 0 || st.stx_dio_offset_align == 0 ||
        st.stx_dio_mem_align == 0 || st.stx_dio_mem_align > read_back_alignment ||
        read_back_block % st.stx_dio_offset_align != 0)
        return false;
    return device_reads_past_the_cache("/sys/dev/block/" + std::to_string(st.stx_dev_major) + ":" +
                                           std::to_string(st.stx_dev_minor),
                                       0);
#else
    return false;
#endif
}
#endif

} // namespace

struct medium_reader::state {
    state(int fd, fs::path destination)
        : fd(fd)
        , destination(std::move(destination))
        , reading(fd) {}
    state(const state &) = delete;
    state &operator=(const state &) = delete;
    ~state() {
#ifdef __linux__
        // The buffer and the descriptor's flags stay as the read left them until it has ended.
        if (in_flight)
            finish();
        if (ring_ready)
            ::io_uring_queue_exit(&ring);
#endif
    }
    int fd;
    fs::path destination;
    uncached_reading reading;
    bool on_medium = false;
    // The read started last, made when it is waited for unless the kernel has it on its way.
    std::uint64_t offset = 0;
    std::span<std::uint8_t> buffer;

    // The answer to the read started last: -1 with errno set, or the bytes read.
    ssize_t answer() {
#ifdef __linux__
        if (in_flight)
            return finish();
#endif
        return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    }
#ifdef __linux__
    // The kernel's submission ring: it reads the next block while the caller compares the last,
    // with no thread of ours. Absent where the kernel or a seccomp filter refuses io_uring.
    io_uring ring{};
    bool ring_ready = false;
    iovec asked{};
    bool in_flight = false;

    // The read on its way, ended: -1 with errno set, or the bytes read.
    ssize_t finish() {
        in_flight = false;
        io_uring_cqe *answer = nullptr;
        int rc;
        while ((rc = ::io_uring_wait_cqe(&ring, &answer)) == -EINTR) {
        }
        if (rc < 0) {
            errno = -rc;
            return -1;
        }
        const int got = answer->res;
        ::io_uring_cqe_seen(&ring, answer);
        if (got < 0) {
            errno = -got;
            return -1;
        }
        return got;
    }
#endif
};

result<medium_reader> medium_reader::open(const file &copy, const fs::path &destination) {
#ifdef __linux__
    // The data only: the commit's fsync follows for the times given after the read-back.
    if (::fdatasync(copy.native()) != 0)
        return fail<medium_reader>(operation::sync, destination);
#else
    if (sync_to_disk(copy.native()) != 0)
        return fail<medium_reader>(operation::sync, destination);
#endif
    auto s = std::make_unique<state>(copy.native(), destination);
#ifdef __linux__
    // Proof only when every block came through a direct read that reaches the medium; the
    // comparison runs all the same, and catches what a driver itself gets wrong.
    s->on_medium = s->reading.direct() && direct_reads_reach_the_medium(copy.native());
    // One read at a time; a kernel without io_uring, or one that refuses it, is read block by
    // block instead.
    s->ring_ready = ::io_uring_queue_init(2, &s->ring, 0) == 0;
#else
    s->on_medium = true;
#endif
    return medium_reader(std::move(s));
}

medium_reader::medium_reader(std::unique_ptr<state> s)
    : state_(std::move(s)) {}
medium_reader::medium_reader(medium_reader &&) noexcept = default;

medium_reader::~medium_reader() = default;

void medium_reader::make_present(std::span<std::uint8_t> buffer) {
#ifdef MADV_POPULATE_WRITE
    // One call (Linux 5.14 on) rather than a page at a time, each of which a virtual machine may
    // pass to its host. Older kernels refuse it.
    if (::madvise(buffer.data(), buffer.size(), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    std::memset(buffer.data(), 0, buffer.size());
}

void medium_reader::start(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    state &s = *state_;
    s.offset = offset;
    s.buffer = buffer;
#ifdef __linux__
    if (!s.ring_ready)
        return;
    // readv (Linux 5.1) rather than read (5.6): a kernel that does not know an operation answers
    // EINVAL, which would be taken for an alignment that the file system refuses.
    s.asked = {buffer.data(), buffer.size()};
    // Never without a free entry: one read at a time, and the ring is left once one is refused.
    io_uring_sqe *const request = ::io_uring_get_sqe(&s.ring);
    if (request != nullptr) {
        ::io_uring_prep_readv(request, s.fd, &s.asked, 1, offset);
        s.in_flight = ::io_uring_submit(&s.ring) == 1;
    }
    // Refused (a full queue, a signal): the rest is read block by block.
    if (!s.in_flight) {
        ::io_uring_queue_exit(&s.ring);
        s.ring_ready = false;
    }
#endif
}

result<std::size_t> medium_reader::wait() {
    state &s = *state_;
    for (;;) {
        // Once the kernel's answer is taken, a read again is made here.
        const ssize_t n = s.answer();
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        // An alignment this file system does not take.
        if (errno == EINVAL && s.reading.direct()) {
            s.reading.give_up_direct();
            s.on_medium = false;
            continue;
        }
        return fail<std::size_t>(operation::read_back, s.destination);
    }
}

bool medium_reader::short_read_is_the_end() const {
    return state_->reading.direct();
}

reach medium_reader::reached() const {
    return state_->on_medium ? reach::medium : reach::cache_only;
}

} // namespace file_layer
