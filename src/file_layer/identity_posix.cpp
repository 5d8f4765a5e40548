// Linux and macOS. Windows: identity_windows.cpp.

#include "identity.h"
#include "posix_support.h"

namespace file_layer {

using namespace posix;

result<bool> is_same_file(const file &source, const fs::path &destination) {
    struct stat src {};
    struct stat dst {};
    if (::fstat(source.native(), &src) != 0)
        return fail<bool>("cannot read the attributes of", destination);
    if (::stat(destination.c_str(), &dst) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        return fail<bool>("cannot read the attributes of", destination);
    }
    return src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
}

} // namespace file_layer
