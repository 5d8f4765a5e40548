// Converts one image as the window does once the save dialog has returned, so that a test can end
// the process at any moment of a conversion. Usage: convert_once SOURCE DESTINATION TV|HF
// Exit status 0 on success, 1 when the conversion failed, 2 on a usage error.

#include "signature.h"
#ifdef _WIN32
#include "windows_faults.h"
#endif

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <filesystem>

int main(int argc, char **argv) {
    // Arguments through Qt: main's char** comes in the ANSI code page on Windows.
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4 ||
        (arguments[3] != QLatin1String("TV") && arguments[3] != QLatin1String("HF"))) {
        std::fputs("usage: convert_once SOURCE DESTINATION TV|HF\n", stderr);
        return 2;
    }
#ifdef _WIN32
    // kill_test forces how the temporary file is kept, so that the rename paths run under Wine.
    using file_layer::windows_faults::keeping;
    static file_layer::windows_faults::plan plan;
    const QString way = qEnvironmentVariable("TVHF_TEST_KEEPING");
    plan.forced = way == QLatin1String("link")         ? keeping::link
                  : way == QLatin1String("clear_mark") ? keeping::clear_mark
                                                       : keeping::chosen;
    file_layer::windows_faults::active = &plan;
#endif
    const auto &target =
        arguments[3] == QLatin1String("TV") ? signature::tv_type : signature::hf_type;
    const auto converted =
        signature::convert_file(std::filesystem::path(arguments[1].toStdU16String()),
                                std::filesystem::path(arguments[2].toStdU16String()), target);
    if (!converted) {
        std::fprintf(stderr, "%s\n", converted.error().c_str());
        return 1;
    }
    std::puts(converted.value().already_of_type ? "already" : "converted");
    return 0;
}
