#pragma once

// Small image files and file-system checks shared by the tests, one portable form each.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#endif

inline constexpr qint64 offset = 0x1A000;

// What a conversion must write at the offset, written out here rather than taken from the code's
// table, so that a wrong byte there fails a test.
inline const QByteArray tv = QByteArray::fromHex("1352FF0000000000");
inline const QByteArray hf = QByteArray::fromHex("F452FF0000000000");

/// What stands under the chosen name before a conversion replaces it.
inline const QByteArray previous_content("the file the user agreed to replace");

/// Where a conversion to HF writes: a new name, a file it replaces, or a new name for an image
/// that is HF already.
struct destination_kind {
    const char *name;
    bool existing, already_hf;
};
inline constexpr destination_kind destination_kinds[] = {
    {"new name", false, false},
    {"existing name", true, false},
    {"already of the type", false, true},
};

/// Through UTF-16, as the program names files: correct for Arabic names on every platform.
inline std::filesystem::path to_path(const QString &text) {
    return std::filesystem::path(text.toStdU16String());
}

/// `size` bytes of a pattern that no copying fault leaves intact, with `signature` at the offset
/// (cut short where the file ends).
inline QByteArray image_bytes(qint64 size, const QByteArray &signature = {}) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    for (qint64 i = 0; i < signature.size() && offset + i < size; ++i)
        data[offset + i] = signature[i];
    return data;
}

inline bool write_file(const QString &path, const QByteArray &data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.flush();
}

inline QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// What the conversion must produce from `source`: the target's 8 bytes at the offset, and zero
/// bytes in any gap before them.
inline QByteArray converted_bytes(QByteArray source, const QByteArray &signature) {
    if (source.size() < offset + signature.size())
        source.resize(offset + signature.size(), '\0');
    source.replace(offset, signature.size(), signature);
    return source;
}

/// Every entry of a folder, hidden ones included, to catch temporary files left behind.
inline QStringList entries(const QString &folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

/// Permission bits as the standard library reports them; Windows has only the read-only flag.
inline std::filesystem::perms permissions_of(const QString &path) {
    std::error_code error;
    return std::filesystem::status(to_path(path), error).permissions();
}

inline bool set_permissions(const QString &path, std::filesystem::perms bits) {
    std::error_code error;
    std::filesystem::permissions(to_path(path), bits, error);
    return !error;
}

inline bool writable(std::filesystem::perms bits) {
    using std::filesystem::perms;
    return (bits & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none;
}

/// Access and modification times in nanoseconds since 1970; Windows keeps them in 100 ns steps.
struct file_times {
    std::int64_t access = 0;
    std::int64_t modification = 0;
    friend bool operator==(const file_times &, const file_times &) = default;
};

#ifdef _WIN32
namespace detail {
// FILETIME counts 100 ns ticks since 1601.
inline constexpr std::int64_t ticks_before_1970 = 116'444'736'000'000'000;
inline std::int64_t from_filetime(FILETIME time) {
    const auto ticks =
        static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
    return (ticks - ticks_before_1970) * 100;
}
inline FILETIME to_filetime(std::int64_t nanoseconds) {
    const auto ticks = static_cast<std::uint64_t>(nanoseconds / 100 + ticks_before_1970);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
inline std::wstring native(const QString &path) {
    return QDir::toNativeSeparators(path).toStdWString();
}
} // namespace detail

inline file_times times_of(const QString &path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(detail::native(path).c_str(), GetFileExInfoStandard, &data))
        return {};
    return {detail::from_filetime(data.ftLastAccessTime),
            detail::from_filetime(data.ftLastWriteTime)};
}

inline bool set_times(const QString &path, file_times times) {
    const HANDLE file = ::CreateFileW(detail::native(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME access = detail::to_filetime(times.access);
    const FILETIME modification = detail::to_filetime(times.modification);
    const bool set = ::SetFileTime(file, nullptr, &access, &modification);
    ::CloseHandle(file);
    return set;
}

/// The system's own words for an error code, as the program quotes them (without the period).
inline QString system_text(DWORD code) {
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed();
    ::LocalFree(buffer);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}
inline const QString file_not_found_text = system_text(ERROR_FILE_NOT_FOUND);

/// Wine's ntdll exports this; Windows' does not. For the cases where Wine is kinder or stricter
/// than Windows.
inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

/// FILE_ATTRIBUTE_* of a file, or INVALID_FILE_ATTRIBUTES.
inline DWORD attributes_of(const QString &path) {
    return ::GetFileAttributesW(detail::native(path).c_str());
}

/// A handle another program might hold on a file, with the access and sharing it asks for.
class held_open {
public:
    held_open(const QString &path, DWORD access, DWORD sharing)
        : handle_(::CreateFileW(detail::native(path).c_str(), access, sharing, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    held_open(const held_open &) = delete;
    held_open &operator=(const held_open &) = delete;
    ~held_open() { release(); }

    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (is_open())
            ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
    /// The whole content as this handle sees it, from its start.
    QByteArray read_all() const {
        QByteArray data;
        char buffer[4096];
        OVERLAPPED at{};
        DWORD got = 0;
        while (::ReadFile(handle_, buffer, sizeof buffer, &got, &at) && got > 0) {
            data.append(buffer, got);
            at.Offset += got;
        }
        return data;
    }

private:
    HANDLE handle_;
};
#else
inline file_times times_of(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    const auto nanoseconds = [](const timespec &time) {
        return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
    };
    return {nanoseconds(st.st_atim), nanoseconds(st.st_mtim)};
}

inline bool set_times(const QString &path, file_times times) {
    const auto to_timespec = [](std::int64_t nanoseconds) {
        return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000),
                        static_cast<long>(nanoseconds % 1'000'000'000)};
    };
    const timespec both[2] = {to_timespec(times.access), to_timespec(times.modification)};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), both, 0) == 0;
}

/// The system's own words for an error code, as the program quotes them.
inline QString system_text(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}
inline const QString file_not_found_text = system_text(ENOENT);

/// Whether a rename in `folder` replaces a file that stands under the new name. Debian 13's fusefat
/// refuses with EEXIST (Debian 12's replaced), and the only other way, moving the old file aside
/// first, would leave the name holding neither file for a moment: there a conversion onto an
/// existing file must fail at the rename and keep the old file.
inline bool rename_replaces(const QString &folder) {
    const QString from = folder + QStringLiteral("/rename-probe-1");
    const QString onto = folder + QStringLiteral("/rename-probe-2");
    if (!write_file(from, "1") || !write_file(onto, "2"))
        return true; // the test then fails on its own writes, with their reason
    const bool replaced =
        ::rename(QFile::encodeName(from).constData(), QFile::encodeName(onto).constData()) == 0;
    QFile::remove(from);
    QFile::remove(onto);
    return replaced;
}
#endif

#if defined(_WIN32) && defined(TVHF_WINDOWS_FAULTS)
#include "windows_faults.h"

/// Puts `plan` in force for the Windows file layer built for the tests (file_layer_faults) for as
/// long as it lives.
class faults_in_force {
public:
    explicit faults_in_force(file_layer::windows_faults::plan plan)
        : plan_(std::move(plan)) {
        file_layer::windows_faults::active = &plan_;
    }
    faults_in_force(const faults_in_force &) = delete;
    faults_in_force &operator=(const faults_in_force &) = delete;
    ~faults_in_force() { file_layer::windows_faults::active = nullptr; }

private:
    file_layer::windows_faults::plan plan_;
};
#endif
