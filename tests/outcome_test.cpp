// The first promise over the whole space of the commit: for every step from the creation of the
// temporary file to the check of the name after it, each outcome of that step (it fails and does
// nothing; it does its work and is reported as failed; the process is killed right after it), and
// each kind of destination (a new name, an existing file, a read-only image over an existing
// file), the chosen name afterwards holds exactly its old content or exactly the whole converted
// copy; nothing visible stands beside it; a hidden leftover only after a kill, and the next
// conversion into the folder removes it; and a failure says truthfully what the name holds and
// whether a file stood there.
//
// Each row runs convert_once, which makes the step's call do as the row says: through the
// wrappers of system_calls.h on Linux, through the fault plan of windows_faults.h on Windows.
// Everything is checked from outside, after the process and everything it started have ended.

#include "conversion_steps.h"
#include "orphans.h"
#include "test_files.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

/// The kinds of destination, each with the file the conversion starts from.
enum class kind { new_name, existing_file, read_only_image };
const char *const kind_names[] = {"new name", "existing file", "read-only image"};

/// What the step's call does, as convert_once's option for it.
const char *const outcome_names[] = {"succeeds", "fails, doing nothing", "done, reported as failed",
                                     "killed right after"};
const char *const outcome_options[] = {"", "--fail-at", "--fail-after-doing", "--die-after"};

/// A run of convert_once and what it printed.
struct run {
    bool finished = false;
    bool killed = false;
    int exit_code = -1;
    QString words;
};

run convert(const QStringList &arguments) {
    QProcess conversion;
    conversion.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/convert_once"));
    conversion.setArguments(arguments);
    conversion.setProcessChannelMode(QProcess::MergedChannels);
    conversion.start();
    run done;
    done.finished = conversion.waitForFinished(-1);
#ifdef Q_OS_LINUX
    done.finished = wait_for_its_other_processes() && done.finished;
#endif
    done.killed = conversion.exitStatus() == QProcess::CrashExit;
#ifdef Q_OS_WIN
    // The fault plan ends the process with TerminateProcess(…, 9), an exit that Qt counts as
    // normal; convert_once's own statuses are 0 to 4.
    done.killed = done.killed || conversion.exitCode() == 9;
#endif
    done.exit_code = conversion.exitCode();
    done.words = QStringLiteral("convert_once ") + arguments.join(QLatin1Char(' ')) +
                 QStringLiteral("\n  it said: ") +
                 QString::fromLocal8Bit(conversion.readAllStandardOutput()).trimmed();
    return done;
}

QStringList hidden_leftovers(const QString &folder) {
    return entries(folder).filter(QRegularExpression(QStringLiteral("^\\.tvhf-converter-")));
}

} // namespace

class outcome_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void outcome_data();
    void outcome();

private:
    QTemporaryDir sources;
    QByteArray content;
    QByteArray converted;
};

void outcome_test::initTestCase() {
    QVERIFY(sources.isValid());
#ifdef Q_OS_LINUX
    // The conversions' guardians, orphaned, come to this process, which then waits for them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    // Smaller than one read of the read-back, so that the steps keep the table's numbers.
    content = image_bytes(offset + 70000, tv);
    converted = converted_bytes(content, hf);
    QVERIFY(write_file(sources.filePath(QStringLiteral("image.bin")), content));
    const QString read_only = sources.filePath(QStringLiteral("read-only.bin"));
    QVERIFY(write_file(read_only, content));
    QVERIFY(set_permissions(read_only, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read));
}

void outcome_test::outcome_data() {
    QTest::addColumn<QString>("way"); // "unnamed", "named" (Linux), "windows"
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("outcome");
    // Whether the commit had begun when the step ran: from there on every failure says whether a
    // file stood under the name.
    QTest::addColumn<bool>("in_commit");

    const auto add = [](const char *way, kind k, const std::string &step,
                        const conversion_steps::call_ref &at, int outcome, bool in_commit) {
        QTest::addRow("%s, %s, %s (%s #%d), %s", way, kind_names[int(k)], step.c_str(),
                      at.call.c_str(), at.nth, outcome_names[outcome])
            << QString::fromLatin1(way) << int(k) << QString::fromStdString(at.call) << at.nth
            << outcome << in_commit;
    };
    for (const kind k : {kind::new_name, kind::existing_file, kind::read_only_image}) {
#ifdef Q_OS_LINUX
        for (const bool unnamed : {true, false}) {
            const char *way = unnamed ? "unnamed" : "named";
            const conversion_steps::way w{.unnamed = unnamed, .existing = k != kind::new_name};
            const auto steps = conversion_steps::steps_of(w);
            // From the creation of the temporary file (a named one starts its guardian first) to
            // the look at the name after the commit.
            const auto index = [&steps](std::string_view name) {
                std::size_t i = 0;
                while (i < steps.size() && steps[i].name != name)
                    ++i;
                return i;
            };
            const std::size_t first = index("creating the unnamed file") + (unnamed ? 0 : 1);
            const std::size_t last = index("looking whether the name opens the copy");
            const std::size_t commit = index("syncing the copy");
            QTest::addRow("%s, %s, every step succeeds", way, kind_names[int(k)])
                << QString::fromLatin1(way) << int(k) << QString() << 0 << 0 << true;
            for (std::size_t i = first; i <= last && i < steps.size(); ++i)
                for (int outcome = 1; outcome <= 3; ++outcome)
                    add(way, k, steps[i].name, steps[i].at, outcome, i >= commit);
            // The signature is read from the image before the temporary file is made: its rows
            // stay, each to leave the name as it was.
            const std::size_t signature = index("reading the old signature");
            for (int outcome = 1; outcome <= 3; ++outcome)
                add(way, k, steps[signature].name, steps[signature].at, outcome, false);
        }
#endif
#ifdef Q_OS_WIN
        // The commit's calls that the fault plan reaches, in order; the read-back's flush is the
        // first FlushFileBuffers.
        static const std::pair<const char *, conversion_steps::call_ref> commit_steps[] = {
            {"syncing the copy", {"FlushFileBuffers", 2}},
            {"renaming it into place", {"rename", 1}},
            {"showing it", {"attributes", 1}},
            {"syncing it in place", {"FlushFileBuffers", 3}},
            {"reading what it is in place", {"GetFileSizeEx", 1}},
            {"closing it in place", {"CloseHandle", 1}},
            {"looking whether the name opens the copy", {"GetFileSizeEx", 2}},
        };
        QTest::addRow("windows, %s, every step succeeds", kind_names[int(k)])
            << QStringLiteral("windows") << int(k) << QString() << 0 << 0 << true;
        for (const auto &[step, at] : commit_steps)
            for (int outcome = 1; outcome <= 3; ++outcome)
                add("windows", k, step, at, outcome, true);
#endif
    }
}

void outcome_test::outcome() {
    QFETCH(QString, way);
    QFETCH(int, destination);
    QFETCH(QString, call);
    QFETCH(int, nth);
    QFETCH(int, outcome);
    QFETCH(bool, in_commit);
    const kind k = kind(destination);
    const bool killed = outcome == 3;

    QTemporaryDir folder_holder(QDir::tempPath() + QStringLiteral("/outcome-XXXXXX"));
    QVERIFY2(folder_holder.isValid(), qPrintable(folder_holder.errorString()));
    const QString folder = folder_holder.path();
    const QString name = folder + QStringLiteral("/copy.bin");
    if (k != kind::new_name)
        QVERIFY(write_file(name, previous_content));
    const QString source = sources.filePath(
        k == kind::read_only_image ? QStringLiteral("read-only.bin") : QStringLiteral("image.bin"));

    QStringList arguments{source, name, QStringLiteral("HF")};
    QStringList platform;
    if (way == QLatin1String("named"))
        platform << QStringLiteral("--no-unnamed");
    arguments << platform;
    if (outcome != 0)
        arguments << QString::fromLatin1(outcome_options[outcome]) << call << QString::number(nth);
    const run done = convert(arguments);
    QVERIFY2(done.finished, qPrintable(done.words));
    if (!done.killed && done.exit_code == 3)
        QFAIL(qPrintable(QStringLiteral("the step never ran: ") + done.words));
    if (killed)
        QVERIFY2(done.killed, qPrintable(QStringLiteral("not killed: ") + done.words));
    else
        QVERIFY2(!done.killed && (done.exit_code == 0 || done.exit_code == 1),
                 qPrintable(QStringLiteral("neither converted nor failed: ") + done.words));

    // Exactly the old content (nothing, for a new name) or exactly the whole copy.
    const bool exists = QFileInfo::exists(name);
    const QByteArray now = exists ? read_file(name) : QByteArray();
    const bool holds_copy = exists && now == converted;
    const bool holds_old = k == kind::new_name ? !exists : exists && now == previous_content;
    QVERIFY2(holds_copy || holds_old,
             qPrintable(QStringLiteral("the chosen name holds neither its old content nor the "
                                       "whole copy (%1 bytes): ")
                            .arg(exists ? QString::number(now.size()) : QStringLiteral("no file")) +
                        done.words));
    QCOMPARE(read_file(source), content);
    if (!done.killed && done.exit_code == 0)
        QVERIFY2(holds_copy, qPrintable(QStringLiteral("converted, but the name does not hold "
                                                       "the copy: ") +
                                        done.words));

    // What the failure says the name holds, against what it holds.
    if (!done.killed && done.exit_code == 1) {
        static const QRegularExpression said(QStringLiteral("destination (\\w+), (existed|new)"));
        const auto match = said.match(done.words);
        QVERIFY2(match.hasMatch(), qPrintable(done.words));
        const QString state = match.captured(1);
        const QString wanted =
            holds_copy ? QStringLiteral("copy_unconfirmed") : QStringLiteral("as_before");
        QVERIFY2(state == wanted,
                 qPrintable(QStringLiteral("the failure says %1, the name "
                                           "holds %2: ")
                                .arg(state, holds_copy ? QStringLiteral("the copy")
                                                       : QStringLiteral("its own")) +
                            done.words));
        if (in_commit || state != QLatin1String("as_before")) {
            const QString existed =
                k == kind::new_name ? QStringLiteral("new") : QStringLiteral("existed");
            QVERIFY2(
                match.captured(2) == existed,
                qPrintable(
                    QStringLiteral("the failure says the name was %1: ").arg(match.captured(2)) +
                    done.words));
        }
    }
    // The copy with the image's read-only flag, shown; hidden only where it was killed before it
    // could be shown, or a failure says that it could not be.
    if (holds_copy) {
        bool shown = true;
#ifdef Q_OS_WIN
        shown = (attributes_of(name) & FILE_ATTRIBUTE_HIDDEN) == 0;
        if (!shown)
            QVERIFY2(killed || done.words.contains(QLatin1String("cannot unhide")),
                     qPrintable(QStringLiteral("the copy stands hidden: ") + done.words));
#endif
        // Windows sets the read-only flag in the call that shows the copy. On POSIX the image's
        // bits come just after the rename: a copy that stands there unconfirmed, or killed before
        // them, may still have its owner's bits alone, and never more.
        const auto bits = permissions_of(name);
        using std::filesystem::perms;
        const bool owner_only = (bits & perms::all) == (perms::owner_read | perms::owner_write);
#ifdef Q_OS_WIN
        const bool unfinished = false;
#else
        const bool unfinished = done.killed || done.exit_code == 1;
#endif
        if (shown && !(unfinished && owner_only))
            QVERIFY2(writable(bits) == (k != kind::read_only_image),
                     qPrintable(QStringLiteral("the copy's read-only flag is not the image's: ") +
                                done.words));
    }

    // Nothing visible beside the name; a hidden leftover only after a kill, removed by the next
    // conversion into the folder.
    QStringList expected = exists ? QStringList{QStringLiteral("copy.bin")} : QStringList{};
    const QStringList left = hidden_leftovers(folder);
    if (!killed)
        QVERIFY2(left.isEmpty(),
                 qPrintable(QStringLiteral("left beside it: ") + left.join(QLatin1Char(' ')) +
                            QStringLiteral("; ") + done.words));
    if (killed) {
        QStringList arguments{sources.filePath(QStringLiteral("image.bin")),
                              folder + QStringLiteral("/next.bin"), QStringLiteral("HF")};
#ifndef Q_OS_WIN
        // The sweep takes only what has stood unchanged for a minute: the next conversion comes
        // two minutes later by its clock.
        arguments << QStringLiteral("--clock-ahead") << QStringLiteral("120");
#endif
        const run next = convert(arguments << platform);
        QVERIFY2(next.finished && !next.killed && next.exit_code == 0,
                 qPrintable(QStringLiteral("the next conversion into the folder failed: ") +
                            next.words));
        expected << QStringLiteral("next.bin");
    }
    QCOMPARE(entries(folder), expected);
}

QTEST_GUILESS_MAIN(outcome_test)
#include "outcome_test.moc"
