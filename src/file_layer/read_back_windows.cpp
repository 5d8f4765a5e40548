// Windows. Linux and macOS: read_back_posix.cpp.
//
// Read past the cache through a second handle opened without buffering (FILE_FLAG_NO_BUFFERING:
// sector-aligned buffers, offsets and lengths), as Microsoft documents it. Wine reads such a
// handle through the Linux cache all the same: there only the logic can be tested.

#include "read_back_comparison.h"
#include "win32_support.h"

#include <algorithm>

namespace file_layer {

using namespace win32;
using namespace read_back_comparison;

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
    reach reached = uncached.is_open() ? reach::medium : reach::cache_only;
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
