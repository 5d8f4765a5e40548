#pragma once

// What a test expects of a reported failure, field by field, and the check against it: the
// operation, the file, the reason, the system's code, the numbers and what the chosen name holds.
// The window's words are the editor's; the tests of the layers below compare these fields.

#include "error_text.h"
#include "file_layer/result.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <optional>

/// The fields a failure must have; those left empty may hold anything.
struct failure_fields {
    std::optional<file_layer::operation> what = {};
    std::optional<std::filesystem::path> file = {};
    file_layer::reason why = file_layer::reason::system;
    std::optional<int> code = {};
    std::optional<std::uint64_t> at = {};
    std::optional<std::uint64_t> expected = {};
    file_layer::destination_state state = file_layer::destination_state::as_before;
};

Q_DECLARE_METATYPE(failure_fields)

/// Empty when `failed` has the fields of `wanted`; otherwise each field that differs, as wanted
/// and as reported, and the failure as the program reported it.
inline QString unless(const failure_fields &wanted, const file_layer::error &failed) {
    QStringList differ;
    const auto compare = [&differ](const char *field, const auto &want, const auto &got) {
        if (want != got)
            differ << QStringLiteral("%1 %2, not %3")
                          .arg(QLatin1String(field))
                          .arg(static_cast<qulonglong>(got))
                          .arg(static_cast<qulonglong>(want));
    };
    if (wanted.what)
        compare("operation", int(*wanted.what), int(failed.what));
    if (wanted.file && failed.file != *wanted.file)
        differ << QStringLiteral("file '%1', not '%2'")
                      .arg(QString::fromStdString(displayed(failed.file)),
                           QString::fromStdString(displayed(*wanted.file)));
    compare("reason", int(wanted.why), int(failed.why));
    if (wanted.code)
        compare("code", *wanted.code, code_of(failed));
    if (wanted.at)
        compare("at", *wanted.at, failed.at);
    if (wanted.expected)
        compare("expected", *wanted.expected, failed.expected);
    compare("destination_state", int(wanted.state), int(failed.state));
    if (differ.isEmpty())
        return {};
    return QStringLiteral("another failure was reported (%1): ")
               .arg(differ.join(QStringLiteral("; "))) +
           QString::fromStdString(described(failed));
}
