// Converts one image as the window does once the save dialog has returned, so that a test can end
// the process at any moment of a conversion.
// Usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] [--die-at CALL N [--die-with WHAT]]
//                     [--hold-after fdatasync N] [--fail-at|--fail-after-doing|--die-after CALL N]
//                     [--clock-ahead SECONDS]
//   --no-unnamed   declines the unnamed temporary file, as FAT or NFS does (Linux)
//   --die-at       ends the process with SIGKILL just before the core's Nth call of CALL (Linux;
//                  the calls of conversion_steps.h, "copy" for either kernel copy)
//   --die-with     "guardian": the guardian is killed (SIGKILL) first, as `pkill -9` aimed at both
//                  would; "cgroup": the whole control group of the process is killed instead
//                  (cgroup.kill), as `systemctl kill -s KILL` does
//   --hold-after   once the core's Nth call of CALL (fdatasync) has returned, writes "held" on a
//                  line of its own to standard output and waits for a line on standard input
//                  (Linux)
//   --clock-ahead  the conversion's clock runs SECONDS ahead: what another conversion left in the
//                  folder is that much older to its sweep (Linux)
//   --fail-at      the core's Nth call of CALL fails with an I/O error and does nothing
//   --fail-after-doing  the call is made, then reported as failed with an I/O error (on Windows
//                  ERROR_UNEXP_NET_ERR: a server whose answer was lost)
//   --die-after    the process ends (SIGKILL; TerminateProcess on Windows) right after the call
//                  The calls on Linux are those of conversion_steps.h; on Windows those of the
//                  fault plan in windows_faults.h ("FlushFileBuffers", "rename", "attributes",
//                  "GetFileSizeEx", "CloseHandle").
// On success it prints "converted" or "already", followed by " cache-only" when the read-back
// could not reach the medium itself. On a failure it prints what the name holds by the failure's
// own account: "destination as_before|copy_unconfirmed|previous_may_be_lost, existed|new".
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
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// The guardian is a fork of this process and runs the same wrappers: only this process dies.
pid_t converting_process = 0;
std::string die_with;
// Where each guardian writes its process id as it starts.
int guardian_reports[2] = {-1, -1};

// Writes "1" to the cgroup.kill of this process's cgroup v2 group.
void kill_own_cgroup() {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (!line.starts_with("0::"))
            continue;
        for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            std::ofstream kill(mount + line.substr(3) + "/cgroup.kill");
            if (kill << "1" << std::flush)
                return;
        }
    }
    std::fputs("convert_once: cannot kill its cgroup\n", stderr);
    std::_Exit(4);
}

void die() {
    if (::getpid() != converting_process)
        return;
    if (die_with == "cgroup")
        kill_own_cgroup();
    if (die_with == "guardian") {
        // Its own end closed, the pipe ends once every guardian has reported: with none started
        // (an unnamed file for a new name has none), the read comes back empty rather than never.
        ::close(guardian_reports[1]);
        pid_t guardian = 0;
        if (::read(guardian_reports[0], &guardian, sizeof guardian) != sizeof guardian) {
            std::fputs("convert_once: no guardian had started by then\n", stderr);
            std::_Exit(4);
        }
        ::kill(guardian, SIGKILL);
    }
    ::kill(::getpid(), SIGKILL);
}

// Waits for the test, so that it can change the medium.
void hold() {
    if (::getpid() != converting_process)
        return;
    std::puts("held");
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    }
}

// The guardian's first call of its own: it reports its process id there.
void report_guardian() {
    if (::getpid() == converting_process || guardian_reports[1] < 0)
        return;
    const pid_t self = ::getpid();
    [[maybe_unused]] const auto written = ::write(guardian_reports[1], &self, sizeof self);
    guardian_reports[1] = -1;
}

} // namespace
#endif

#ifdef _WIN32
#include "windows_faults.h"
#endif

namespace {

// "--fail-at", "--fail-after-doing" or "--die-after", with its call and its count, taken out of
// `arguments`; false on a usage error.
struct step_option {
    QString kind;
    std::string call;
    int nth = 0;
};
bool take_step_option(QStringList &arguments, step_option &option) {
    for (const char *kind : {"--fail-at", "--fail-after-doing", "--die-after"}) {
        const auto at = arguments.indexOf(QLatin1String(kind));
        if (at <= 0)
            continue;
        bool number = false;
        option = {QLatin1String(kind), arguments.value(at + 1).toStdString(),
                  arguments.value(at + 2).toInt(&number)};
        arguments.remove(at, 3);
        return number && option.nth >= 1 && !option.call.empty();
    }
    return true;
}

const char *state_name(file_layer::destination_state state) {
    switch (state) {
    case file_layer::destination_state::as_before:
        return "as_before";
    case file_layer::destination_state::copy_unconfirmed:
        return "copy_unconfirmed";
    case file_layer::destination_state::previous_may_be_lost:
        return "previous_may_be_lost";
    }
    return "?";
}

} // namespace

int main(int argc, char **argv) {
    // Arguments through Qt: main's char** comes in the ANSI code page on Windows.
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const auto usage = [] {
        std::fputs("usage: convert_once SOURCE DESTINATION TV|HF [--no-unnamed] "
                   "[--die-at CALL N [--die-with guardian|cgroup]] [--hold-after fdatasync N] "
                   "[--fail-at|--fail-after-doing|--die-after CALL N] [--clock-ahead SECONDS]\n",
                   stderr);
        return 2;
    };
    step_option step;
    if (!take_step_option(arguments, step))
        return usage();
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
    const bool dying = !faults.empty() || step.kind == QLatin1String("--die-after");
    if (step.kind == QLatin1String("--fail-at"))
        faults.push_back(fail(call(step.call, step.nth)));
    else if (step.kind == QLatin1String("--fail-after-doing"))
        faults.push_back(fail_after_doing(call(step.call, step.nth)));
    else if (step.kind == QLatin1String("--die-after"))
        faults.push_back(afterwards(call(step.call, step.nth), die));
    // A reflink, where the file system makes one, would leave out the copy's own steps.
    if (!step.kind.isEmpty() && step.call != "ioctl")
        faults.push_back(fail(call("ioctl"), EOPNOTSUPP));
    if (const auto at = arguments.indexOf(QLatin1String("--die-with")); at > 0) {
        die_with = arguments.value(at + 1).toStdString();
        if (die_with != "guardian" && die_with != "cgroup")
            return usage();
        arguments.remove(at, 2);
    }
    if (const auto at = arguments.indexOf(QLatin1String("--hold-after")); at > 0) {
        bool number = false;
        const int nth = arguments.value(at + 2).toInt(&number);
        if (!number || nth < 1 || arguments.value(at + 1) != QLatin1String("fdatasync"))
            return usage();
        faults.push_back(afterwards(call("fdatasync", nth), hold));
        arguments.remove(at, 3);
    }
    if (const auto at = arguments.indexOf(QLatin1String("--clock-ahead")); at > 0) {
        bool number = false;
        clock_ahead = arguments.value(at + 1).toLong(&number);
        if (!number)
            return usage();
        arguments.remove(at, 2);
    }
    if (::pipe2(guardian_reports, O_CLOEXEC) != 0)
        return usage();
    faults.push_back(meanwhile(call("sigaction"), report_guardian));
    if (const auto at = arguments.indexOf(QLatin1String("--no-unnamed")); at > 0) {
        no_unnamed_files = true;
        arguments.removeAt(at);
    }
    armed = std::move(faults);
#elif defined(_WIN32)
    using namespace file_layer::windows_faults;
    plan faults;
    if (!step.kind.isEmpty()) {
        faults.step =
            step_fault{.call = step.call.c_str(),
                       .nth = step.nth,
                       .outcome = step.kind == QLatin1String("--fail-at") ? step_outcome::fails
                                  : step.kind == QLatin1String("--fail-after-doing")
                                      ? step_outcome::done_then_fails
                                      : step_outcome::killed_after};
        active = &faults;
    }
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
        // Why it ended before the call, if it failed.
        if (!converted)
            std::fprintf(stderr, "%s\n", described(converted.error()).c_str());
        std::fprintf(stderr, "never reached %s #%d\n", armed.front().at.call.c_str(),
                     armed.front().at.nth);
        return 3;
    }
#elif defined(_WIN32)
    active = nullptr;
    if (step.kind == QLatin1String("--die-after")) {
        std::fprintf(stderr, "never reached %s #%d\n", step.call.c_str(), step.nth);
        return 3;
    }
#endif
    if (!converted) {
        const auto &failed = converted.error();
        std::fprintf(stderr, "%s\n", described(failed).c_str());
        std::printf("destination %s, %s\n", state_name(failed.state),
                    failed.destination_existed ? "existed" : "new");
        return 1;
    }
    std::printf("%s%s\n", converted.value().already_of_type ? "already" : "converted",
                converted.value().checked_on_medium ? "" : " cache-only");
    return 0;
}
