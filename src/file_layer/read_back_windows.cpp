// Windows. Linux and macOS: read_back_posix.cpp.
//
// Read past the cache through a second handle opened without buffering (FILE_FLAG_NO_BUFFERING:
// sector-aligned buffers, offsets and lengths), as Microsoft documents it. Wine reads such a
// handle through the Linux cache all the same: there only the logic can be tested.

#include "read_back_comparison.h"
#include "win32_support.h"

#include <algorithm>
#include <tuple>

namespace file_layer {

using namespace win32;
using namespace read_back_comparison;

namespace {

// Whether the file is on a share whose server may answer a read without buffering from its own
// cache. The client asks the server to read past it (SMB2_READFLAG_READ_UNBUFFERED) only from
// dialect 3.0.2 on ([MS-SMB2] 3.2.4.6); older dialects and other protocols promise nothing.
// FileRemoteProtocolInfo names the protocol and its version; a network drive that does not
// answer it is taken as such a share too.
bool server_may_cache(HANDLE handle, const fs::path &destination) {
    FILE_REMOTE_PROTOCOL_INFO remote{};
    if (TVHF_WIN32(GetFileInformationByHandleEx)(handle, FileRemoteProtocolInfo, &remote,
                                                 sizeof remote)) {
        constexpr ULONG smb = 0x00020000; // WNNC_NET_SMB
        const std::tuple version(remote.ProtocolMajorVersion, remote.ProtocolMinorVersion,
                                 remote.ProtocolRevision);
        return remote.Protocol != smb || version < std::tuple<USHORT, USHORT, USHORT>(3, 0, 2);
    }
    const std::wstring path = win32_path(destination);
    std::wstring volume(path.size() + 2, L'\0');
    if (!::GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return false;
    return ::GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
}

} // namespace

result<reach> read_back(const file &copy, const file &source, std::uint64_t source_size,
                        const patch &changed, const fs::path &source_name,
                        const fs::path &destination) {
    if (!TVHF_WIN32(FlushFileBuffers)(copy.native()))
        return fail<reach>(operation::sync, destination);
    comparison compare(source, source_size, changed, source_name, destination);
    aligned_buffer buffer(block_size);
    // The temporary file shares reading with this handle, and nothing marks it for deletion
    // before its commit, so the open is allowed on FAT32 and exFAT as on NTFS ("CreateFileW",
    // Files: an open of a file whose deletion is pending fails). Where a file system or a
    // redirector declines it all the same, or a sector is larger than the alignment taken here,
    // the copy is read through its own handle, and the result says that the cache may have
    // answered.
    file uncached = adopt(TVHF_WIN32(ReOpenFile)(
        copy.native(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        FILE_FLAG_NO_BUFFERING));
    reach reached = uncached.is_open() && !server_may_cache(copy.native(), destination)
                        ? reach::medium
                        : reach::cache_only;
    std::uint64_t offset = 0;
    for (;;) {
        const HANDLE reading = uncached.is_open() ? uncached.native() : copy.native();
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!::ReadFile(reading, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at)) {
            const DWORD error = ::GetLastError();
            // A read that starts at the end reports this rather than 0 bytes.
            if (error == ERROR_HANDLE_EOF)
                break;
            // A sector larger than the alignment taken here.
            if (error == ERROR_INVALID_PARAMETER && uncached.is_open()) {
                uncached = file();
                reached = reach::cache_only;
                continue;
            }
            return fail<reach>(operation::read_back, destination, error);
        }
        std::size_t length = got;
        if (const int error =
                TVHF_READ_BACK_SEAM(offset, std::span(buffer.data(), buffer.size()), length);
            error != 0)
            return fail<reach>(operation::read_back, destination, static_cast<DWORD>(error));
        if (length == 0)
            break;
        const std::span block(buffer.data(), length);
        if (auto same = compare.check(offset, block); !same)
            return result<reach>::failure(same.error());
        offset += length;
        // An unbuffered read comes short only at the end of the file.
        if (uncached.is_open() && length < buffer.size())
            break;
    }
    if (auto whole = compare.check_end(offset); !whole)
        return result<reach>::failure(whole.error());
    return reached;
}

} // namespace file_layer
