#pragma once

// Small image files and file-system checks shared by the tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <sys/stat.h>

inline constexpr qint64 offset = 0x1A000;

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

inline struct stat stat_of(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

/// Every entry of a folder, hidden ones included, to catch temporary files left behind.
inline QStringList entries(const QString &folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
