// Starts the program's window in this fresh process and exits once its first frame is painted,
// printing the time since the process started and the peak resident memory at that moment, and
// where the time went: QApplication (display connection, platform plugin), building the widgets,
// show() (layout, window creation) and painting the first frame.
// With --bare it builds the same widget tree from plain Qt widgets and none of the program's
// code: the floor Qt itself sets. With --breakdown it also lists where the resident memory is.

#include "bin_file_editor.h"
#include "qt_texts.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// CLOCK_BOOTTIME is the clock the kernel counts a process's start time on.
double boottime_ms() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Field 22 of /proc/self/stat, in clock ticks since boot (10 ms apart at the usual 100 Hz); it is
// taken when the process is forked, just before the exec that loads this program.
double process_start_ms() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The command name in field 2 may hold spaces; the fields after it do not.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
    }
    return std::strtod(field.c_str(), nullptr) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Which part of the process a mapping of /proc/self/smaps belongs to, by its name.
std::string category_of(const std::string &name) {
    const auto has = [&](const char *part) {
        return name.find(part) != std::string::npos;
    };
    if (name.empty() || name == "[heap]" || name == "[stack]" || has("[anon"))
        return "heap, stacks and other anonymous memory";
    if (has("memfd:") || has("/SYSV"))
        return "window pixels (backing store shared with the X server)";
    if (has("/libQt6"))
        return "Qt libraries";
    if (has(".so"))
        return "other shared libraries";
    if (has("/fontconfig/"))
        return "fontconfig cache";
    if (has(".ttf") || has(".otf"))
        return "font files";
    return "other files (this program, locale data)";
}

// Resident KiB by category, then the largest single mappings, from /proc/self/smaps.
void print_breakdown() {
    std::ifstream in("/proc/self/smaps");
    std::map<std::string, long> by_name;
    std::string line, name;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Rss:") {
            long kib = 0;
            words >> kib;
            by_name[name] += kib;
        } else if (first.find('-') != std::string::npos && first.back() != ':') {
            // "start-end perms offset dev inode [name]": the name may be missing or hold spaces.
            std::string skip;
            for (int i = 0; i < 4; ++i)
                words >> skip;
            name.clear();
            std::getline(words >> std::ws, name);
        }
    }
    std::map<std::string, long> by_category;
    std::vector<std::pair<long, std::string>> largest;
    for (const auto &[mapping, kib] : by_name) {
        by_category[category_of(mapping)] += kib;
        largest.emplace_back(kib, mapping.empty() ? "[anonymous]" : mapping);
    }
    std::vector<std::pair<long, std::string>> categories;
    for (const auto &[category, kib] : by_category)
        categories.emplace_back(kib, category);
    std::sort(categories.rbegin(), categories.rend());
    std::sort(largest.rbegin(), largest.rend());
    for (const auto &[kib, category] : categories)
        std::printf("%8ld KiB  %s\n", kib, category.c_str());
    std::printf("largest mappings:\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(12, largest.size()); ++i)
        std::printf("%8ld KiB  %s\n", largest[i].first, largest[i].second.c_str());
}

QPushButton *add_button(QBoxLayout *layout, const QString &text) {
    auto *button = new QPushButton(text);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    return button;
}

// The window's widget tree, texts and margins, from stock widgets only.
void build_bare(QWidget *root) {
    root->setWindowTitle(QStringLiteral(u"تحويل السوفت من تى فى الى اتش فى"));
    root->resize(700, 500);
    auto *window_layout = new QVBoxLayout(root);
    window_layout->setContentsMargins(10, 5, 10, 5);
    window_layout->setSpacing(10);

    auto *file_frame = new QGroupBox(QStringLiteral(u"تحكم الملف"));
    window_layout->addWidget(file_frame);
    auto *file_layout = new QVBoxLayout(file_frame);
    file_layout->setContentsMargins(10, 15, 10, 15);
    file_layout->setSpacing(10);
    add_button(file_layout, QStringLiteral(u"اختر ملف bin"));
    file_layout->addWidget(new QLabel(QStringLiteral(u"لم يتم اختيار ملف")), 0, Qt::AlignHCenter);

    auto *operation_frame = new QGroupBox(QStringLiteral(u"العمليات"));
    window_layout->addWidget(operation_frame);
    auto *operation_layout = new QVBoxLayout(operation_frame);
    operation_layout->setContentsMargins(10, 15, 10, 20);
    operation_layout->setSpacing(15);
    add_button(operation_layout, QStringLiteral(u"فحص التوقع الحالي"));
    auto *convert_frame = new QFrame;
    operation_layout->addWidget(convert_frame, 0, Qt::AlignHCenter);
    auto *convert_layout = new QHBoxLayout(convert_frame);
    convert_layout->setContentsMargins(5, 0, 5, 0);
    convert_layout->setSpacing(10);
    convert_layout->addWidget(new QPushButton(QStringLiteral(u"تحويل إلى TV عام")));
    convert_layout->addWidget(new QPushButton(QStringLiteral(u"تحويل إلى HF")));

    auto *result_frame = new QGroupBox(QStringLiteral(u"النتائج"));
    window_layout->addWidget(result_frame);
    window_layout->setStretchFactor(result_frame, 1);
    auto *result_layout = new QHBoxLayout(result_frame);
    result_layout->setContentsMargins(10, 10, 10, 10);
    auto *result_text = new QPlainTextEdit;
    result_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    result_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    result_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    result_text->setWordWrapMode(QTextOption::WrapAnywhere);
    result_layout->addWidget(result_text);

    add_button(window_layout, QStringLiteral(u"مسح السجل"));
}

// Waits for the root's first paint event, then lets the event loop finish that frame (the
// children's paint events and the flush to the window) before calling `done`.
class first_frame : public QObject {
public:
    first_frame(QWidget *root, std::function<void()> done)
        : root_(root)
        , done_(std::move(done)) {
        root->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == root_ && event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] { done_(); });
        }
        return false;
    }

private:
    QWidget *root_;
    std::function<void()> done_;
    bool seen_ = false;
};

} // namespace

int main(int argc, char *argv[]) {
    const double main_entered_ms = boottime_ms();
    const double started_ms = process_start_ms();
    bool bare = false, breakdown = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bare") == 0)
            bare = true;
        else if (std::strcmp(argv[i], "--breakdown") == 0)
            breakdown = true;
    }

    QApplication app(argc, argv);
    const double connected_ms = boottime_ms();
    QWidget root;
    std::unique_ptr<BinFileEditor> editor;
    if (bare) {
        build_bare(&root);
    } else {
        // As main() does: the program's start-up includes Qt's Arabic texts.
        use_arabic_qt_texts();
        editor = std::make_unique<BinFileEditor>(&root);
    }
    const double built_ms = boottime_ms();
    double shown_ms = 0;

    first_frame watcher(&root, [&] {
        const double now_ms = boottime_ms();
        const long rss = peak_rss_kib();
        std::printf("start_to_frame_ms=%.2f main_to_frame_ms=%.2f peak_rss_kib=%ld"
                    " application_ms=%.2f build_ms=%.2f show_ms=%.2f paint_ms=%.2f\n",
                    now_ms - started_ms, now_ms - main_entered_ms, rss,
                    connected_ms - main_entered_ms, built_ms - connected_ms, shown_ms - built_ms,
                    now_ms - shown_ms);
        if (breakdown)
            print_breakdown();
        std::fflush(stdout);
        QApplication::exit(0);
    });
    // A display that never shows the window must not hang the caller.
    QTimer::singleShot(30000, &app, [] {
        std::fprintf(stderr, "startup_bench: no frame painted within 30 s\n");
        QApplication::exit(1);
    });
    root.show();
    shown_ms = boottime_ms();
    return QApplication::exec();
}
