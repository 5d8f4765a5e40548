#pragma once

#include "file_layer/result.h"

#include <QString>
#include <filesystem>

/// The Arabic sentence for a failure to read the chosen image, shown after an error box's fixed
/// prefix: what the program could not do and on which file, and the system's own description
/// where there is one. Paths and numbers stay in their own direction inside the right-to-left
/// sentence.
QString failure_text(const file_layer::error &failed);

/// The same for a conversion into `destination`, the name chosen in the save dialog: the steps
/// that acted on the new copy name it, one clause says what `destination` holds now, and where
/// the user can do something, the sentence ends with it.
QString failure_text(const file_layer::error &failed, const std::filesystem::path &destination);

/// `name` isolated (U+2068 … U+2069): a file name of the user's inside a right-to-left sentence
/// of the program's own keeps its own order, as in the error boxes.
QString isolated_name(const QString &name);

/// The system's description of `code` in Arabic for the codes users meet; otherwise the system's
/// own text (in the user's language on Windows, in English on Linux, isolated left to right).
QString system_error_text(std::error_code code);

/// For something thrown inside a command: its English text, isolated, after an Arabic sentence.
QString unexpected_failure_text(const QString &what);
