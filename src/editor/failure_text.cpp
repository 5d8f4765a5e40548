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

// What could not be done, with %1 for what it was done to: "الملف F", or "النسخة" where the step
// acted on the new copy.
QString could_not(operation what) {
    switch (what) {
    case operation::open:
        return QStringLiteral(u"تعذّر فتح %1");
    case operation::read:
        return QStringLiteral(u"تعذّرت قراءة %1");
    case operation::write:
        return QStringLiteral(u"تعذّرت الكتابة في %1");
    case operation::create_file_in:
        return QStringLiteral(u"تعذّر إنشاء ملف في المجلد %1");
    case operation::create:
        return QStringLiteral(u"تعذّر إنشاء %1");
    case operation::copy:
        return QStringLiteral(u"تعذّر نسخ %1");
    case operation::copy_to:
        return QStringLiteral(u"تعذّر النسخ إلى %1");
    case operation::read_attributes:
        return QStringLiteral(u"تعذّرت قراءة سمات %1");
    case operation::set_permissions:
        return QStringLiteral(u"تعذّر ضبط أذونات %1");
    case operation::set_times:
        return QStringLiteral(u"تعذّر ضبط تواريخ %1");
    case operation::close:
        return QStringLiteral(u"تعذّر إغلاق %1");
    case operation::sync:
        return QStringLiteral(u"تعذّر حفظ %1 على وسيط التخزين");
    case operation::sync_folder:
        return QStringLiteral(u"تعذّر حفظ المجلد الذي يضم %1 على وسيط التخزين");
    case operation::replace:
        return QStringLiteral(u"تعذّر حفظ النسخة باسم %1");
    case operation::open_folder:
        return QStringLiteral(u"تعذّر فتح المجلد %1");
    case operation::read_link:
        return QStringLiteral(u"تعذّرت قراءة الرابط الرمزي %1");
    case operation::follow_link:
        return QStringLiteral(u"تعذّر اتباع الرابط الرمزي %1");
    case operation::follow_links_of:
        return QStringLiteral(u"تعذّر اتباع الروابط الرمزية في المسار %1");
    case operation::read_back:
        return QStringLiteral(u"تعذّرت إعادة قراءة %1 من وسيط التخزين");
    case operation::unhide:
        return QStringLiteral(u"تعذّر إلغاء إخفاء %1");
    }
    return QStringLiteral(u"تعذّر إكمال العملية على %1");
}

// The steps that, with the chosen name as their file, act on the new copy in a conversion (the
// hidden temporary file, or the copy once in place): worded on "the copy", so that a user who
// agreed to replace a file does not read that file as damaged.
bool acts_on_the_copy(operation what) {
    switch (what) {
    case operation::read:
    case operation::write:
    case operation::create:
    case operation::copy_to:
    case operation::set_permissions:
    case operation::set_times:
    case operation::close:
    case operation::sync:
    case operation::read_back:
    case operation::unhide:
        return true;
    default:
        return false;
    }
}

// What happened, and what the user can do about it where there is something.
struct words {
    QString fact;
    QString advice;
};

// `file` is the failure's file, isolated; `on_copy`, whether the step acted on the new copy. The
// file's name is put in before anything from outside, which may hold a "%1" of its own.
words finding(const file_layer::error &failed, const QString &file, bool on_copy) {
    const bool copy_only = failed.what == operation::read_back || failed.what == operation::unhide;
    const QString subject = on_copy     ? QStringLiteral(u"النسخة")
                            : copy_only ? QStringLiteral(u"النسخة ") + file
                                        : QStringLiteral(u"الملف ") + file;
    const auto step = [&] {
        // Copying into the copy reads badly: it is the copy's writing that failed.
        if (on_copy && failed.what == operation::copy_to)
            return QStringLiteral(u"تعذّرت كتابة النسخة");
        switch (failed.what) {
        case operation::create_file_in:
        case operation::sync_folder:
        case operation::replace:
        case operation::open_folder:
        case operation::read_link:
        case operation::follow_link:
        case operation::follow_links_of:
            return could_not(failed.what).arg(file);
        default:
            return could_not(failed.what).arg(subject);
        }
    };
    switch (failed.why) {
    case reason::system:
        break;
    case reason::copy_ended_early:
        return {step() + QStringLiteral(u": توقّف النسخ بعد %1 بايت من أصل %2، فلعل الملف تغيّر "
                                        u"أثناءه، ولذلك لم تُحفظ النسخة")
                             .arg(number(failed.at), number(failed.expected)),
                {}};
    case reason::source_changed:
        return {QStringLiteral(u"تغيّر الملف %1 أثناء نسخه، ولذلك لم تُحفظ النسخة").arg(file),
                QStringLiteral(u"انتظر حتى ينتهي البرنامج الذي يكتب فيه، ثم أعد المحاولة")};
    case reason::medium_differs:
        return {QStringLiteral(u"%1 التي أُعيدت قراءتها من وسيط التخزين تختلف عمّا كُتب فيها، "
                               u"وأول اختلاف عند البايت %2")
                    .arg(subject, byte_offset(failed.at)),
                QStringLiteral(u"قد يكون وسيط التخزين تالفًا، فجرّب وسيطًا آخر")};
    case reason::same_as_source:
        return {QStringLiteral(u"لا يمكن حفظ النسخة باسم %1: إنه الملف الأصلي نفسه، ولم يتغيّر")
                    .arg(file),
                {}};
    case reason::not_regular_file:
        return {step() + QStringLiteral(u": ليس ملفًا عاديًا"), {}};
    case reason::another_users_link:
        return {QStringLiteral(u"الرابط الرمزي %1 وضعه مستخدم آخر في مجلد مشترك، ولذلك لا يتبعه "
                               u"البرنامج ولا يكتب فوقه")
                    .arg(file),
                QStringLiteral(u"احفظ النسخة في مجلد آخر أو باسم آخر")};
    case reason::other_file_in_place:
        return {QStringLiteral(u"يشير الاسم %1 إلى ملف غير النسخة التي أُعيدت قراءتها").arg(file),
                {}};
    case reason::other_size_in_place:
        return {QStringLiteral(u"يحوي الملف %1 الآن %2 بايت، لا %3 كما في النسخة التي أُعيدت "
                               u"قراءتها")
                    .arg(file, number(failed.at), number(failed.expected)),
                {}};
    }
    return {step() + QStringLiteral(u": ") + system_error_text(failed.code), {}};
}

QString joined(const QString &fact, const QString &destination, const QString &advice) {
    QString sentence = fact;
    if (!destination.isEmpty())
        sentence += QStringLiteral(u"، ") + destination;
    if (!advice.isEmpty())
        sentence += QStringLiteral(u"؛ ") + advice;
    return sentence;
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
    {std::errc::io_error, u"خطأ في الإدخال والإخراج؛ ربما تلف وسيط التخزين أو نُزع"},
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

QString system_error_text(std::error_code code) {
    // POSIX codes come in the generic category, whose conditions are portable.
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() == std::generic_category()) {
        for (const arabic_text &known : arabic_texts)
            if (std::make_error_condition(known.condition) == condition)
                return QString::fromUtf16(known.text);
    }
    const QString text = QString::fromStdString(code.message());
    // Windows has no text for some codes: the number is all there is to say.
    if (text.isEmpty())
        return QStringLiteral(u"رمز الخطأ ") + number(static_cast<std::uint32_t>(code.value()));
    // strerror()'s English, or Windows' own words in the language of its interface.
    return code.category() == std::generic_category() ? left_to_right(text)
                                                      : first_strong_isolate + text + pop_isolate;
}

QString isolated_name(const QString &name) {
    return first_strong_isolate + name + pop_isolate;
}

QString failure_text(const file_layer::error &failed) {
    const words said = finding(failed, isolated_path(failed.file), false);
    return joined(said.fact, {}, said.advice);
}

QString failure_text(const file_layer::error &failed, const std::filesystem::path &destination) {
    const QString chosen = isolated_path(destination);
    const bool on_copy = failed.file == destination && acts_on_the_copy(failed.what);
    const words said = finding(failed, isolated_path(failed.file), on_copy);
    // The copy stands under its name, hidden, whatever else the system did not confirm.
    if (failed.what == operation::unhide)
        return joined(said.fact,
                      QStringLiteral(u"والنسخة الآن باسم %1 لكنها ما زالت مخفية").arg(chosen),
                      QStringLiteral(u"ألغِ إخفاءها من خصائص الملف، ثم افحص توقيعها قبل "
                                     u"استعمالها"));
    QString holds, advice = said.advice;
    switch (failed.state) {
    case destination_state::as_before:
        if (failed.why == reason::same_as_source) {
            // Its own sentence says so.
        } else if (failed.destination_existed) {
            holds = QStringLiteral(u"ولم يتغيّر شيء في %1").arg(chosen);
        } else {
            holds = QStringLiteral(u"ولم يُنشأ ملف باسم %1").arg(chosen);
        }
        break;
    case destination_state::copy_unconfirmed:
        holds = QStringLiteral(u"وقد كُتبت النسخة باسم %1، لكن النظام لم يؤكد أنها محفوظة على "
                               u"وسيط التخزين")
                    .arg(chosen);
        advice = QStringLiteral(u"اختر النسخة وافحص توقيعها قبل استعمالها، أو أعد التحويل");
        break;
    case destination_state::previous_may_be_lost:
        // No file stood there to lose: what the name leads to now came from elsewhere.
        holds = failed.destination_existed
                    ? QStringLiteral(u"وقد يكون الملف الذي وافقت على استبداله قد حُذف")
                    : QStringLiteral(u"ويحمل الاسم %1 الآن ملفًا غير النسخة").arg(chosen);
        advice = QStringLiteral(u"تحقّق من المجلد، ثم أعد التحويل");
        break;
    }
    return joined(said.fact, holds, advice);
}

QString unexpected_failure_text(const QString &what) {
    return QStringLiteral(u"خطأ غير متوقع: ") + left_to_right(what);
}
