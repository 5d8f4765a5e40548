// Windows. Linux and macOS: identity_posix.cpp.

#include "identity.h"
#include "win32_support.h"

namespace file_layer {

using namespace win32;

result<bool> is_same_file(const file &source, const fs::path &destination) {
    file other = open_for_attributes(destination);
    if (!other.is_open()) {
        const DWORD error = TVHF_WIN32(GetLastError)();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        return fail<bool>(operation::read_attributes, destination, error);
    }
    // The volume serial and file id play the part of POSIX's device and inode.
    if (const auto same = same_ids(ids_of(source.native()), ids_of(other.native())))
        return *same;
    // Without ids (a server that reports zero), the names the system resolves both to. Another
    // hard link of the source escapes this, and so does a server that refuses the final path
    // (ERROR_ACCESS_DENIED where a parent folder may not be listed): the source is open without
    // delete sharing, so the commit's rename over it is refused then, and the source stays.
    const auto source_path = final_path(source.native());
    const auto other_path = source_path ? final_path(other.native()) : std::nullopt;
    return source_path && other_path && *source_path == *other_path;
}

namespace {

result<file_identity_and_size> identity_and_size(HANDLE handle, const fs::path &name) {
    LARGE_INTEGER size{};
    if (!TVHF_WIN32(GetFileSizeEx)(handle, &size))
        return fail<file_identity_and_size>(operation::read_attributes, name);
    file_identity_and_size found;
    // Where the file system reports no ids (a server that gives zero), only the size is compared
    // here, as in the commit's own check after the close.
    const file_ids ids = ids_of(handle);
    if (const auto &identity = ids.wide ? ids.wide : ids.narrow) {
        found.volume = identity->volume;
        found.id = identity->id;
    }
    found.size = static_cast<std::uint64_t>(size.QuadPart);
    return found;
}

} // namespace

result<file_identity_and_size> identity_and_size_of(const file &f, const fs::path &name) {
    return identity_and_size(f.native(), name);
}

result<file_identity_and_size> identity_and_size_of(const fs::path &name) {
    file opened = open_for_attributes(name);
    if (!opened.is_open())
        return fail<file_identity_and_size>(operation::open, name);
    return identity_and_size(opened.native(), name);
}

} // namespace file_layer
