/*
 * Runs the editor in a Qt window.
 */
#include "bin_file_editor.h"
#include "qt_texts.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    use_arabic_qt_texts();
    QWidget root;
    // Declared after root, its parent, which would otherwise delete this stack object.
    BinFileEditor editor(&root);
    root.show();
    return app.exec();
}
