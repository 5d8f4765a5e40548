// A medium that stores other bytes than it is given, as a worn or counterfeit USB stick does: a
// FUSE file system over a folder (the medium) that stores one chosen byte of every file inverted,
// without an error. Mounted with kernel_cache, the kernel keeps the bytes as written, so every
// read through the cache shows a perfect file; only a read past the cache sees the medium's byte.
//
// Usage: corrupting_fs MEDIUM CONTROL MOUNTPOINT [FUSE OPTION...]
// CONTROL is a file that holds the offset of the byte to invert, in decimal, or anything else for
// none; it is read at every write, so one mount serves cases with different offsets.

#define FUSE_USE_VERSION 31

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::string medium;
std::string control;

std::string on_medium(const char *path) {
    return medium + path;
}

// The offset to invert, or -1.
long long corrupted_offset() {
    FILE *file = std::fopen(control.c_str(), "r");
    if (file == nullptr)
        return -1;
    long long offset = -1;
    if (std::fscanf(file, "%lld", &offset) != 1)
        offset = -1;
    std::fclose(file);
    return offset;
}

int result_of(int rc) {
    return rc == 0 ? 0 : -errno;
}

int do_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    if (fi != nullptr)
        return result_of(::fstat(static_cast<int>(fi->fh), st));
    return result_of(::lstat(on_medium(path).c_str(), st));
}

int do_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    DIR *dir = ::opendir(on_medium(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (const dirent *entry = ::readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
}

int do_mkdir(const char *path, mode_t mode) {
    return result_of(::mkdir(on_medium(path).c_str(), mode));
}

int do_unlink(const char *path) {
    return result_of(::unlink(on_medium(path).c_str()));
}

int do_rmdir(const char *path) {
    return result_of(::rmdir(on_medium(path).c_str()));
}

int do_rename(const char *from, const char *to, unsigned flags) {
    if (flags != 0)
        return -EINVAL;
    return result_of(::rename(on_medium(from).c_str(), on_medium(to).c_str()));
}

int do_link(const char *from, const char *to) {
    return result_of(::link(on_medium(from).c_str(), on_medium(to).c_str()));
}

int do_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
    if (fi != nullptr)
        return result_of(::fchmod(static_cast<int>(fi->fh), mode));
    return result_of(::chmod(on_medium(path).c_str(), mode));
}

int do_truncate(const char *path, off_t size, fuse_file_info *fi) {
    if (fi != nullptr)
        return result_of(::ftruncate(static_cast<int>(fi->fh), size));
    return result_of(::truncate(on_medium(path).c_str(), size));
}

int do_utimens(const char *path, const timespec times[2], fuse_file_info *fi) {
    if (fi != nullptr)
        return result_of(::futimens(static_cast<int>(fi->fh), times));
    return result_of(::utimensat(AT_FDCWD, on_medium(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// Alignment for direct reads is the kernel's business on the mount: the folder below is read as
// any folder.
int do_create(const char *path, mode_t mode, fuse_file_info *fi) {
    const int fd = ::open(on_medium(path).c_str(), fi->flags & ~O_DIRECT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int do_open(const char *path, fuse_file_info *fi) {
    const int fd = ::open(on_medium(path).c_str(), fi->flags & ~O_DIRECT);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int do_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    std::vector<char> stored(buffer, buffer + size);
    const long long bad = corrupted_offset();
    if (bad >= offset && bad < offset + static_cast<long long>(size))
        stored[static_cast<std::size_t>(bad - offset)] ^= static_cast<char>(0xFF);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), stored.data(), size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_statfs(const char *, struct statvfs *st) {
    return result_of(::statvfs(medium.c_str(), st));
}

int do_release(const char *, fuse_file_info *fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int do_fsync(const char *, int data_only, fuse_file_info *fi) {
    const int fd = static_cast<int>(fi->fh);
    return result_of(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int do_opendir(const char *path, fuse_file_info *) {
    struct stat st {};
    if (::stat(on_medium(path).c_str(), &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int do_fsyncdir(const char *, int, fuse_file_info *) {
    return 0;
}

void *do_init(fuse_conn_info *connection, fuse_config *config) {
    // libfuse asks the kernel by default to drop a file's pages whenever its modification time
    // changes, which each write does: the cache would then show the medium's byte at once, as no
    // stick's cache does.
    connection->want &= ~unsigned{FUSE_CAP_AUTO_INVAL_DATA};
    // A replaced file that is still open goes at once rather than to a hidden name in its folder.
    config->hard_remove = 1;
    return nullptr;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: corrupting_fs MEDIUM CONTROL MOUNTPOINT [FUSE OPTION...]\n");
        return 2;
    }
    medium = argv[1];
    control = argv[2];
    fuse_operations operations{};
    operations.getattr = do_getattr;
    operations.mkdir = do_mkdir;
    operations.unlink = do_unlink;
    operations.rmdir = do_rmdir;
    operations.rename = do_rename;
    operations.link = do_link;
    operations.chmod = do_chmod;
    operations.truncate = do_truncate;
    operations.open = do_open;
    operations.read = do_read;
    operations.write = do_write;
    operations.statfs = do_statfs;
    operations.release = do_release;
    operations.fsync = do_fsync;
    operations.opendir = do_opendir;
    operations.readdir = do_readdir;
    operations.fsyncdir = do_fsyncdir;
    operations.create = do_create;
    operations.utimens = do_utimens;
    operations.init = do_init;
    std::vector<char *> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 3, argv + argc);
    return fuse_main(static_cast<int>(arguments.size()), arguments.data(), &operations, nullptr);
}
