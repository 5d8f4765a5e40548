// Windows. Linux and macOS: identity_posix.cpp.

#include "identity.h"
#include "win32_support.h"

#include <array>
#include <cstring>
#include <optional>

namespace file_layer {

using namespace win32;

namespace {

struct file_identity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    friend bool operator==(const file_identity &, const file_identity &) = default;
};

// The volume serial and 128-bit id play the part of POSIX's device and inode: ReFS (a Dev Drive)
// has ids that do not fit the 64-bit index. Empty where the file system offers no FileIdInfo.
std::optional<file_identity> identity_128(HANDLE handle) {
    FILE_ID_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info))
        return std::nullopt;
    file_identity identity;
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id.data(), &info.FileId, identity.id.size());
    return identity;
}

std::optional<file_identity> identity_64(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    file_identity identity;
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
    return identity;
}

} // namespace

result<bool> is_same_file(const file &source, const fs::path &destination) {
    // Attribute access takes no part in sharing, so the source's own share mode cannot refuse
    // this. Links are followed, as stat() follows them; folders open only with backup semantics.
    file other = adopt(::CreateFileW(win32_path(destination).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!other.is_open()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        return fail<bool>("cannot read the attributes of", destination, error);
    }
    auto src = identity_128(source.native());
    auto dst = identity_128(other.native());
    if (!src || !dst) {
        src = identity_64(source.native());
        dst = identity_64(other.native());
    }
    if (!src || !dst)
        return fail<bool>("cannot read the attributes of", destination);
    return *src == *dst;
}

} // namespace file_layer

namespace file_layer {

using namespace win32;

namespace {

result<file_identity_and_size> identity_and_size(HANDLE handle, const fs::path &name) {
    auto identity = identity_128(handle);
    if (!identity)
        identity = identity_64(handle);
    LARGE_INTEGER size{};
    if (!identity || !::GetFileSizeEx(handle, &size))
        return fail<file_identity_and_size>("cannot read the attributes of", name);
    file_identity_and_size found;
    found.volume = identity->volume;
    found.id = identity->id;
    found.size = static_cast<std::uint64_t>(size.QuadPart);
    return found;
}

} // namespace

result<file_identity_and_size> identity_and_size_of(const file &f, const fs::path &name) {
    return identity_and_size(f.native(), name);
}

result<file_identity_and_size> identity_and_size_of(const fs::path &name) {
    // As is_same_file opens the destination: attribute access shares with everyone.
    file opened = adopt(::CreateFileW(win32_path(name).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.is_open())
        return fail<file_identity_and_size>("cannot open", name);
    return identity_and_size(opened.native(), name);
}

} // namespace file_layer
