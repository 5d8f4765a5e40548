// Linux and macOS. Windows: identity_windows.cpp.

#include "identity.h"
#include "posix_support.h"

namespace file_layer {

using namespace posix;

// The source is looked up through its descriptor, so renaming it after it was opened does not
// change the answer; only `destination` is resolved by name.
result<bool> is_same_file(const file &source, const fs::path &destination) {
    struct stat src {};
    struct stat dst {};
    if (::fstat(source.native(), &src) != 0)
        return fail<bool>(operation::read_attributes, destination);
    if (::stat(destination.c_str(), &dst) != 0) {
        // A dangling link gives ENOENT as well, so it counts as not the source.
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        // Saved first, because the lstat and fstatat calls in another_users_link_on may overwrite
        // errno before it is reported below.
        const int error = errno;
        // Planted before the conversion started: said as when it is planted later.
        if (error == EACCES)
            if (const auto link = another_users_link_on(destination))
                return finding<bool>(operation::follow_link, *link, reason::another_users_link);
        return fail<bool>(operation::read_attributes, destination, error);
    }
    // Inode numbers are unique only within one device, so both must match.
    return src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
}

namespace {

file_identity_and_size identity_and_size(const struct stat &st) {
    file_identity_and_size identity;
    identity.volume = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    // Fills the first 8 of the 16 bytes; the rest stay zero from the initializer, so the defaulted
    // == can compare whole arrays.
    std::memcpy(identity.id.data(), &inode, sizeof inode);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    return identity;
}

} // namespace

result<file_identity_and_size> identity_and_size_of(const file &f, const fs::path &name) {
    struct stat st {};
    if (::fstat(f.native(), &st) != 0)
        return fail<file_identity_and_size>(operation::read_attributes, name);
    return identity_and_size(st);
}

// Uses stat, which needs no read permission on the file itself, and the same conversion as the
// overload for open files, so that the two results compare equal while the name leads to that file
// at an unchanged size.
result<file_identity_and_size> identity_and_size_of(const fs::path &name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        return fail<file_identity_and_size>(operation::read_attributes, name);
    return identity_and_size(st);
}

} // namespace file_layer
