// Windows. Linux and macOS: read_back_posix.cpp.
//
// Read past the cache through a second handle opened without buffering (FILE_FLAG_NO_BUFFERING:
// sector-aligned buffers, offsets and lengths), as Microsoft documents it. Wine reads such a
// handle through the Linux cache all the same: there only the logic can be tested.

#include "read_back.h"
#include "win32_support.h"

#include <algorithm>
#include <tuple>

namespace file_layer {

using namespace win32;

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
    if (!TVHF_WIN32(GetVolumePathNameW)(path.c_str(), volume.data(),
                                        static_cast<DWORD>(volume.size())))
        return false;
    return TVHF_WIN32(GetDriveTypeW)(volume.c_str()) == DRIVE_REMOTE;
}

} // namespace

struct medium_reader::state {
    HANDLE copy = nullptr;
    fs::path destination;
    file uncached;
    reach reached = reach::cache_only;
};

result<medium_reader> medium_reader::open(const file &copy, const fs::path &destination) {
    if (!TVHF_WIN32(FlushFileBuffers)(copy.native()))
        return fail<medium_reader>(operation::sync, destination);
    auto s = std::make_unique<state>();
    s->copy = copy.native();
    s->destination = destination;
    // The temporary file shares reading with this handle, and nothing marks it for deletion
    // before its commit, so the open is allowed on FAT32 and exFAT as on NTFS ("CreateFileW",
    // Files: an open of a file whose deletion is pending fails). Where a file system or a
    // redirector declines it all the same, or a sector is larger than the alignment taken here,
    // the copy is read through its own handle, and the result says that the cache may have
    // answered.
    s->uncached = adopt(TVHF_WIN32(ReOpenFile)(
        copy.native(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        FILE_FLAG_NO_BUFFERING));
    s->reached = s->uncached.is_open() && !server_may_cache(copy.native(), destination)
                     ? reach::medium
                     : reach::cache_only;
    return medium_reader(std::move(s));
}

medium_reader::medium_reader(std::unique_ptr<state> s)
    : state_(std::move(s)) {}
medium_reader::medium_reader(medium_reader &&) noexcept = default;
medium_reader::~medium_reader() = default;

result<std::size_t> medium_reader::read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    for (;;) {
        const HANDLE reading =
            state_->uncached.is_open() ? state_->uncached.native() : state_->copy;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (TVHF_WIN32(ReadFile)(reading, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                                 &at))
            return std::size_t{got};
        const DWORD error = TVHF_WIN32(GetLastError)();
        // A read that starts at the end reports this rather than 0 bytes.
        if (error == ERROR_HANDLE_EOF)
            return std::size_t{0};
        // A sector larger than the alignment taken here.
        if (error == ERROR_INVALID_PARAMETER && state_->uncached.is_open()) {
            state_->uncached = file();
            state_->reached = reach::cache_only;
            continue;
        }
        return fail<std::size_t>(operation::read_back, state_->destination, error);
    }
}

bool medium_reader::short_read_is_the_end() const {
    return state_->uncached.is_open();
}

reach medium_reader::reached() const {
    return state_->reached;
}

} // namespace file_layer
