// Windows. Linux and macOS: file_posix.cpp.

#include "win32_support.h"

#include <cstddef>

namespace file_layer {

using namespace win32;

namespace {

// In the user's language: Windows words its messages in the language of its interface.
class win32_error_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "win32"; }
    std::string message(int code) const override {
        return system_message(static_cast<DWORD>(code));
    }
};

} // namespace

const std::error_category &win32_category() {
    static const win32_error_category category;
    return category;
}

namespace {

// ReadFile and WriteFile take a 32-bit length.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// FILETIME counts 100 ns ticks since 1601-01-01; source_attributes counts from 1970.
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t ticks_before_1970 = 116'444'736'000'000'000;

void from_filetime(FILETIME time, std::int64_t &sec, std::int64_t &nsec) {
    const std::int64_t ticks =
        static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime) -
        ticks_before_1970;
    sec = ticks / ticks_per_second;
    std::int64_t rest = ticks % ticks_per_second;
    if (rest < 0) {
        sec -= 1;
        rest += ticks_per_second;
    }
    nsec = rest * 100;
}

FILETIME to_filetime(std::int64_t sec, std::int64_t nsec) {
    const auto ticks =
        static_cast<std::uint64_t>(sec * ticks_per_second + nsec / 100 + ticks_before_1970);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

result<file> open_with_sharing(const fs::path &name, DWORD sharing) {
    const std::wstring path = win32_path(name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Opening a pipe or a folder this way does not block (POSIX needs O_NONBLOCK for the pipe);
    // a folder fails here.
    const bool opened = retrying(path, [&] {
        handle = TVHF_WIN32(CreateFileW)(path.c_str(), GENERIC_READ, sharing, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    if (!opened)
        return fail<file>(operation::open, name);
    return adopt(handle);
}

} // namespace

// A close whose answer no one reads goes to the system itself, outside TVHF_WIN32: the checked
// close() is the one that a build of the layer with calls of its own counts.
file &file::operator=(file &&other) noexcept {
    if (this != &other) {
        if (is_open())
            ::CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
}

file::~file() {
    if (is_open())
        ::CloseHandle(handle_);
}

status file::close(const fs::path &name) {
    if (!TVHF_WIN32(CloseHandle)(std::exchange(handle_, invalid_handle)))
        return fail<std::monostate>(operation::close, name);
    return ok();
}

result<source_attributes> attributes_of(const file &f, const fs::path &name) {
    const auto not_a_file = [&name] {
        return finding<source_attributes>(operation::read, name, reason::not_regular_file);
    };
    // The times first: Wine's GetFileType() reads the file, which moves its access time.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool have_info = TVHF_WIN32(GetFileInformationByHandle)(f.native(), &info);
    const DWORD error = TVHF_WIN32(GetLastError)();
    // Devices such as NUL have no file information at all.
    if (TVHF_WIN32(GetFileType)(f.native()) != FILE_TYPE_DISK ||
        (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return not_a_file();
    if (!have_info)
        return fail<source_attributes>(operation::read_attributes, name, error);
    source_attributes attributes;
    attributes.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    from_filetime(info.ftLastAccessTime, attributes.atime_sec, attributes.atime_nsec);
    from_filetime(info.ftLastWriteTime, attributes.mtime_sec, attributes.mtime_nsec);
    attributes.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return attributes;
}

result<file> open_for_reading(const fs::path &name) {
    // Others may read the image meanwhile but not change it.
    return open_with_sharing(name, FILE_SHARE_READ);
}

result<source_file> open_source_shared(const fs::path &name) {
    // Eight bytes are read and nothing is written: whoever else has the image open, for writing
    // or deleting, may go on.
    return with_attributes(
        open_with_sharing(name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), name);
}

result<std::size_t> read_at(const file &f, std::uint64_t offset, std::span<std::uint8_t> buffer,
                            const fs::path &name) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED at = at_offset(offset + done);
        const auto wanted = static_cast<DWORD>(std::min(buffer.size() - done, max_transfer));
        DWORD got = 0;
        if (!TVHF_WIN32(ReadFile)(f.native(), buffer.data() + done, wanted, &got, &at)) {
            // A read that starts at or past the end reports this rather than 0 bytes.
            if (TVHF_WIN32(GetLastError)() == ERROR_HANDLE_EOF)
                break;
            return fail<std::size_t>(operation::read, name);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

status copy_contents(const file &from, const file &to, const fs::path &from_name,
                     const fs::path &to_name) {
    // CopyFileExW copies by name and cannot fill a file that is already open, as the temporary
    // file is; Linux copies between the two descriptors in the kernel.
    return copy_through_buffer(from, to, from_name, to_name);
}

status write_at(const file &f, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                const fs::path &name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED at = at_offset(offset + done);
        const auto wanted = static_cast<DWORD>(std::min(bytes.size() - done, max_transfer));
        DWORD written = 0;
        if (!TVHF_WIN32(WriteFile)(f.native(), bytes.data() + done, wanted, &written, &at))
            return fail<std::monostate>(operation::write, name);
        if (written == 0)
            return fail<std::monostate>(operation::write, name, ERROR_WRITE_FAULT);
        done += written;
    }
    return ok();
}

status apply_attributes(const file &f, const source_attributes &attributes, bool keep_mtime,
                        const fs::path &name) {
    // Only the read-only flag stands for POSIX's permission bits. The open handle keeps its write
    // access after the flag is set.
    if ((attributes.mode & 0222) == 0) {
        const DWORD current = attributes_of_handle(f.native());
        if (current == INVALID_FILE_ATTRIBUTES)
            return fail<std::monostate>(operation::read_attributes, name);
        if (!set_attributes(f.native(),
                            (current & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_READONLY))
            return fail<std::monostate>(operation::set_permissions, name);
    }
    const FILETIME atime = to_filetime(attributes.atime_sec, attributes.atime_nsec);
    const FILETIME mtime = to_filetime(attributes.mtime_sec, attributes.mtime_nsec);
    // A null time is left as it is: the time of the last write when the copy was changed.
    if (!TVHF_WIN32(SetFileTime)(f.native(), nullptr, &atime, keep_mtime ? &mtime : nullptr))
        return fail<std::monostate>(operation::set_times, name);
    return ok();
}

} // namespace file_layer
