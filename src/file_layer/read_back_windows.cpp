// Windows. Linux and macOS: read_back_posix.cpp.
//
// Read past the cache through a second handle opened without buffering (FILE_FLAG_NO_BUFFERING:
// sector-aligned buffers, offsets and lengths), as Microsoft documents it, and for overlapped
// reads, so that the medium reads the next block while the last one is compared. Wine reads such
// a handle through the Linux cache all the same: there only the logic can be tested.

#include "read_back.h"
#include "win32_support.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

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
    // The read started last: overlapped on the uncached handle, or, through the copy's own
    // handle, made when it is waited for. No event: one read at a time on the handle, which
    // itself signals its end.
    OVERLAPPED request{};
    bool in_flight = false;
    // What ReadFile answered at once: 0 when the read is pending or done.
    DWORD refused = 0;
    std::uint64_t offset = 0;
    std::span<std::uint8_t> buffer;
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
        FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED));
    s->reached = s->uncached.is_open() && !server_may_cache(copy.native(), destination)
                     ? reach::medium
                     : reach::cache_only;
    return medium_reader(std::move(s));
}

medium_reader::medium_reader(std::unique_ptr<state> s)
    : state_(std::move(s)) {}
medium_reader::medium_reader(medium_reader &&) noexcept = default;

medium_reader::~medium_reader() {
    // The buffer stays the system's until the read has ended.
    if (state_ && state_->in_flight) {
        const HANDLE reading = state_->uncached.native();
        TVHF_WIN32(CancelIoEx)(reading, &state_->request);
        DWORD got = 0;
        TVHF_WIN32(GetOverlappedResult)(reading, &state_->request, &got, TRUE);
    }
}

void medium_reader::make_present(std::span<std::uint8_t> buffer) {
    std::memset(buffer.data(), 0, buffer.size());
}

void medium_reader::start(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    state &s = *state_;
    s.offset = offset;
    s.buffer = buffer;
    s.refused = 0;
    if (!s.uncached.is_open())
        return;
    s.request = at_offset(offset);
    // Done at once (TRUE), on its way (ERROR_IO_PENDING), or refused: the end of the file
    // (ERROR_HANDLE_EOF) and any failure are answered by wait. The count goes through
    // GetOverlappedResult, as for an overlapped handle it must.
    s.in_flight = TVHF_WIN32(ReadFile)(s.uncached.native(), buffer.data(),
                                       static_cast<DWORD>(buffer.size()), nullptr, &s.request);
    if (!s.in_flight) {
        const DWORD error = TVHF_WIN32(GetLastError)();
        s.in_flight = error == ERROR_IO_PENDING;
        s.refused = s.in_flight ? 0 : error;
    }
}

result<std::size_t> medium_reader::wait() {
    state &s = *state_;
    for (;;) {
        DWORD got = 0;
        DWORD error = 0;
        if (s.in_flight) {
            s.in_flight = false;
            if (!TVHF_WIN32(GetOverlappedResult)(s.uncached.native(), &s.request, &got, TRUE))
                error = TVHF_WIN32(GetLastError)();
        } else if (s.refused != 0) {
            error = std::exchange(s.refused, DWORD{0});
        } else {
            OVERLAPPED at = at_offset(s.offset);
            if (!TVHF_WIN32(ReadFile)(s.copy, s.buffer.data(), static_cast<DWORD>(s.buffer.size()),
                                      &got, &at))
                error = TVHF_WIN32(GetLastError)();
        }
        if (error == 0)
            return std::size_t{got};
        // A read that starts at the end reports this rather than 0 bytes.
        if (error == ERROR_HANDLE_EOF)
            return std::size_t{0};
        // A sector larger than the alignment taken here: the block again, through the copy's
        // own handle.
        if (error == ERROR_INVALID_PARAMETER && s.uncached.is_open()) {
            s.uncached = file();
            s.reached = reach::cache_only;
            continue;
        }
        return fail<std::size_t>(operation::read_back, s.destination, error);
    }
}

bool medium_reader::short_read_is_the_end() const {
    return state_->uncached.is_open();
}

reach medium_reader::reached() const {
    return state_->reached;
}

} // namespace file_layer
