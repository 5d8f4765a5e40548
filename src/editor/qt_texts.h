#pragma once

/// Qt's own texts (the buttons of message boxes, Qt's file dialog) in Arabic, from Qt's
/// translation beside the program (Windows) or in Qt's translations folder (Linux). The window
/// keeps its left-to-right layout, which loading a right-to-left language would otherwise switch.
/// Call once, after the application object exists. Returns false when no translation was found:
/// Qt's texts then stay in English, and one line on the standard error says so.
bool use_arabic_qt_texts();
