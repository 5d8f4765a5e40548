#include "failure_text.h"

#include <QDir>
#include <array>
#include <cerrno>
#include <utility>

using file_layer::destination_state;
using file_layer::operation;
using file_layer::reason;

namespace {

// Unicode isolates: a path or a number inside a right-to-left sentence keeps its own order and
// leaves the sentence's order alone.
constexpr QChar first_strong_isolate(0x2068);
constexpr QChar left_to_right_isolate(0x2066);
constexpr QChar pop_isolate(0x2069);

QString isolated_path(const std::filesystem::path &file) {
    return first_strong_isolate +
           QDir::toNativeSeparators(QString::fromStdU16String(file.u16string())) + pop_isolate;
}

QString left_to_right(const QString &text) {
    return left_to_right_isolate + text + pop_isolate;
}

QString number(std::uint64_t value) {
    return left_to_right(QString::number(value));
}

// "4096 (0x1000)": the offset as a hex editor shows it too.
QString byte_offset(std::uint64_t value) {
    return left_to_right(QString::number(value) + QStringLiteral(u" (0x") +
                         QString::number(value, 16).toUpper() + u')');
}

// What could not be done, with %1 for the file.
QString could_not(operation what) {
    switch (what) {
    case operation::open:
        return QStringLiteral(u"تعذّر فتح الملف %1");
    case operation::read:
        return QStringLiteral(u"تعذّرت قراءة الملف %1");
    case operation::write:
        return QStringLiteral(u"تعذّرت الكتابة في الملف %1");
    case operation::create_file_in:
        return QStringLiteral(u"تعذّر إنشاء ملف في المجلد %1");
    case operation::create:
        return QStringLiteral(u"تعذّر إنشاء الملف %1");
    case operation::copy:
        return QStringLiteral(u"تعذّر نسخ الملف %1");
    case operation::copy_to:
        return QStringLiteral(u"تعذّر النسخ إلى الملف %1");
    case operation::read_attributes:
        return QStringLiteral(u"تعذّرت قراءة خصائص %1");
    case operation::set_permissions:
        return QStringLiteral(u"تعذّر ضبط أذونات الملف %1");
    case operation::set_times:
        return QStringLiteral(u"تعذّر ضبط أوقات الملف %1");
    case operation::close:
        return QStringLiteral(u"تعذّر إغلاق الملف %1");
    case operation::sync:
        return QStringLiteral(u"تعذّر حفظ الملف %1 على وسيط التخزين");
    case operation::sync_folder:
        return QStringLiteral(u"تعذّر حفظ المجلد الذي يضم %1 على وسيط التخزين");
    case operation::replace:
        return QStringLiteral(u"تعذّر حفظ النسخة باسم %1");
    case operation::open_folder:
        return QStringLiteral(u"تعذّر فتح المجلد %1");
    case operation::read_link:
        return QStringLiteral(u"تعذّرت قراءة الرابط %1");
    case operation::follow_link:
        return QStringLiteral(u"تعذّر اتباع الرابط %1");
    case operation::follow_links_of:
        return QStringLiteral(u"تعذّر اتباع الروابط في المسار %1");
    case operation::read_back:
        return QStringLiteral(u"تعذّرت إعادة قراءة النسخة %1 من وسيط التخزين");
    case operation::unhide:
        return QStringLiteral(u"حُفظت النسخة باسم %1 لكنها ما زالت مخفية، وتعذّر إظهارها");
    }
    return QStringLiteral(u"تعذّر إكمال العملية على %1");
}

// The file's name is put in before anything from outside, which may hold a "%1" of its own.
QString finding(const file_layer::error &failed, const QString &file) {
    switch (failed.why) {
    case reason::system:
        break;
    case reason::copy_ended_early:
        return could_not(failed.what).arg(file) +
               QStringLiteral(u": انتهى بعد %1 بايت من أصل %2، فلعله تغيّر أثناء النسخ")
                   .arg(number(failed.at), number(failed.expected));
    case reason::source_changed:
        return QStringLiteral(u"تغيّر الملف %1 أثناء نسخه، ولذلك لم تُحفظ النسخة؛ انتظر حتى ينتهي "
                              u"البرنامج الذي يكتب فيه، ثم أعد المحاولة")
            .arg(file);
    case reason::medium_differs:
        return QStringLiteral(u"النسخة %1 التي أُعيدت قراءتها من وسيط التخزين تختلف عمّا كُتب فيها، "
                              u"أولًا عند البايت %2: قد يكون وسيط التخزين تالفًا، ولذلك لم "
                              u"تُحفظ النسخة")
            .arg(file, byte_offset(failed.at));
    case reason::same_as_source:
        return QStringLiteral(u"لا يمكن الكتابة في %1: إنه الملف المختار نفسه").arg(file);
    case reason::not_regular_file:
        return could_not(failed.what).arg(file) + QStringLiteral(u": ليس ملفًا عاديًا");
    case reason::another_users_link:
        return QStringLiteral(u"الرابط %1 وضعه مستخدم آخر في مجلد مشترك، ولذلك لا يتبعه البرنامج "
                              u"ولا يكتب فوقه")
            .arg(file);
    case reason::other_file_in_place:
        return QStringLiteral(u"الاسم %1 يفتح ملفًا غير الذي أُعيدت قراءته").arg(file);
    case reason::other_size_in_place:
        return QStringLiteral(u"الملف %1 يحوي %2 بايت، لا %3 كما أُعيدت قراءته")
            .arg(file, number(failed.at), number(failed.expected));
    }
    return could_not(failed.what).arg(file) + QStringLiteral(u": ") +
           system_error_text(failed.code);
}

struct arabic_text {
    std::errc condition;
    const char16_t *text;
};

// The codes a user meets when writing to a stick or a folder; glibc has no Arabic messages.
const arabic_text arabic_texts[] = {
    {std::errc::no_space_on_device, u"لا توجد مساحة كافية على وسيط التخزين"},
#ifdef EDQUOT
    {static_cast<std::errc>(EDQUOT), u"تجاوزت المساحة المسموح لك بها على وسيط التخزين"},
#endif
    {std::errc::permission_denied, u"ليس لديك إذن بذلك"},
    {std::errc::operation_not_permitted, u"العملية غير مسموح بها"},
    {std::errc::read_only_file_system, u"وسيط التخزين للقراءة فقط"},
    {std::errc::no_such_file_or_directory, u"الملف أو المجلد غير موجود"},
    {std::errc::io_error, u"خطأ في الإدخال والإخراج؛ قد يكون وسيط التخزين تالفًا أو نُزع"},
    {std::errc::file_too_large, u"الملف أكبر مما يقبله نظام الملفات"},
    {std::errc::filename_too_long, u"الاسم طويل جدًا"},
    {std::errc::too_many_links, u"عدد الروابط إلى الملف أكثر من المسموح"},
    {std::errc::too_many_symbolic_link_levels, u"سلسلة الروابط الرمزية طويلة جدًا أو دائرية"},
    {std::errc::file_exists, u"الملف موجود بالفعل"},
    {std::errc::is_a_directory, u"هذا مجلد وليس ملفًا"},
    {std::errc::not_a_directory, u"جزء من المسار ليس مجلدًا"},
    {std::errc::device_or_resource_busy, u"الملف أو الجهاز مشغول"},
    {std::errc::no_such_device, u"الجهاز غير موجود؛ ربما نُزع وسيط التخزين"},
    {std::errc::no_such_device_or_address, u"الجهاز غير موجود؛ ربما نُزع وسيط التخزين"},
    {std::errc::operation_not_supported, u"نظام الملفات لا يدعم هذه العملية"},
    {std::errc::not_enough_memory, u"لا تتوفر ذاكرة كافية"},
};

} // namespace

QString system_error_text(int code) {
    const file_layer::system_text system = file_layer::describe_system_error(code);
    if (system.condition) {
        for (const arabic_text &known : arabic_texts)
            if (known.condition == *system.condition)
                return QString::fromUtf16(known.text);
    }
    const QString text = QString::fromStdString(system.text);
    // A code that the system has no words for, or only a template with blanks.
    if (text.isEmpty())
        return QStringLiteral(u"رمز الخطأ %1").arg(number(static_cast<std::uint32_t>(code)));
    return system.in_users_language ? first_strong_isolate + text + pop_isolate
                                    : left_to_right(text);
}

QString failure_text(const file_layer::error &failed) {
    const QString file = isolated_path(failed.file);
    QString sentence = finding(failed, file);
    switch (failed.state) {
    case destination_state::as_before:
        break;
    case destination_state::copy_unconfirmed:
        sentence = QStringLiteral(u"كُتبت النسخة باسم %1، لكن النظام لم يؤكد أنها محفوظة على "
                                  u"وسيط التخزين: ")
                       .arg(file) +
                   sentence;
        break;
    case destination_state::previous_may_be_lost:
        sentence += QStringLiteral(u"؛ وقد يكون الملف الذي وافقت على استبداله قد حُذف");
        break;
    }
    return sentence;
}

QString unexpected_failure_text(const QString &what) {
    return QStringLiteral(u"خطأ غير متوقع: ") + left_to_right(what);
}
