#pragma once

#include "result.h"

#include <QString>

/// The Arabic sentence for a failure, shown after an error box's fixed prefix: what the program
/// could not do and on which file, what the destination holds now where that changed, and the
/// system's own description where there is one. Paths and numbers stay in their own direction
/// inside the right-to-left sentence.
QString failure_text(const file_layer::error &failed);

/// The system's description of `code` in Arabic for the codes users meet; otherwise the system's
/// own text (in the user's language on Windows, in English on Linux, isolated left to right).
QString system_error_text(int code);

/// For something thrown inside a command: its English text, isolated, after an Arabic sentence.
QString unexpected_failure_text(const QString &what);
