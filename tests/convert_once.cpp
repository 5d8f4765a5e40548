// Converts one image as the window does once the save dialog has returned, so that a test can end
// the process at any moment of a conversion.
// Usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] [--die-at CALL N]
//   --no-unnamed   declines the unnamed temporary file, as FAT or NFS does (Linux)
//   --die-at       ends the process with SIGKILL just before the core's Nth call of CALL (Linux;
//                  the calls of conversion_steps.h, "copy" for either kernel copy)
// Exit status 0 on success, 1 when the conversion failed, 2 on a usage error, 3 when the call to
// die at never came.

#include "error_text.h"
#include "signature.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef __linux__
#include "system_calls.h"

#include <csignal>
#include <unistd.h>

namespace {

// The guardian is a fork of this process and runs the same wrappers: only this process dies.
pid_t converting_process = 0;

void die() {
    if (::getpid() == converting_process)
        ::kill(::getpid(), SIGKILL);
}

} // namespace
#endif

int main(int argc, char **argv) {
    // Arguments through Qt: main's char** comes in the ANSI code page on Windows.
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const auto usage = [] {
        std::fputs("usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] "
                   "[--die-at CALL N]\n",
                   stderr);
        return 2;
    };
#ifdef __linux__
    using namespace system_calls;
    converting_process = ::getpid();
    std::vector<fault> faults;
    // First, so that it counts its call before any other fault on it takes it.
    if (const auto at = arguments.indexOf(QLatin1String("--die-at")); at > 0) {
        bool number = false;
        const int nth = arguments.value(at + 2).toInt(&number);
        if (!number || nth < 1)
            return usage();
        faults.push_back(meanwhile(call(arguments.value(at + 1).toStdString(), nth), die));
        // A reflink has no moment in the middle of the copy, and ext4 declines it anyway.
        faults.push_back(fail(call("ioctl"), EOPNOTSUPP));
        arguments.remove(at, 3);
    }
    const bool dying = !faults.empty();
    if (const auto at = arguments.indexOf(QLatin1String("--no-unnamed")); at > 0) {
        no_unnamed_files = true;
        arguments.removeAt(at);
    }
    armed = std::move(faults);
#endif
    if (arguments.size() != 4 ||
        (arguments[3] != QLatin1String("TV") && arguments[3] != QLatin1String("HF")))
        return usage();
    const auto &target =
        arguments[3] == QLatin1String("TV") ? signature::tv_type : signature::hf_type;
    const auto converted =
        signature::convert_file(std::filesystem::path(arguments[1].toStdU16String()),
                                std::filesystem::path(arguments[2].toStdU16String()), target);
#ifdef __linux__
    if (dying) {
        std::fprintf(stderr, "never reached %s #%d\n", armed.front().at.call.c_str(),
                     armed.front().at.nth);
        return 3;
    }
#endif
    if (!converted) {
        std::fprintf(stderr, "%s\n", described(converted.error()).c_str());
        return 1;
    }
    std::puts(converted.value().already_of_type ? "already" : "converted");
    return 0;
}
