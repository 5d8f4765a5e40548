#include "bin_file_editor.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QWidget root;
    BinFileEditor editor(&root);
    root.show();
    return app.exec();
}
