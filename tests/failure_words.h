#pragma once

// The Arabic words of the failure boxes, each written once for the tests that read them:
// editor_test builds every sentence it expects from these pieces, and fault_test looks for the
// system's descriptions in its boxes. A sentence the window changes is changed here once; a wrong
// word in the window fails each row whose sentence carries it.

#include <QString>

namespace failure_words {

// What could not be done; %1 is what it was done to.
inline const QString could_not_open = QStringLiteral(u"تعذّر فتح %1");
inline const QString could_not_read = QStringLiteral(u"تعذّرت قراءة %1");
inline const QString could_not_write_in = QStringLiteral(u"تعذّرت الكتابة في %1");
inline const QString could_not_create_a_file_in = QStringLiteral(u"تعذّر إنشاء ملف في المجلد %1");
inline const QString could_not_copy = QStringLiteral(u"تعذّر نسخ %1");
inline const QString could_not_read_attributes = QStringLiteral(u"تعذّرت قراءة سمات %1");
inline const QString could_not_set_times = QStringLiteral(u"تعذّر ضبط تواريخ %1");
inline const QString could_not_sync = QStringLiteral(u"تعذّر حفظ %1 على وسيط التخزين");
inline const QString could_not_sync_the_folder_of =
    QStringLiteral(u"تعذّر حفظ المجلد الذي يضم %1 على وسيط التخزين");
inline const QString could_not_save_as = QStringLiteral(u"تعذّر حفظ النسخة باسم %1");
inline const QString could_not_unhide = QStringLiteral(u"تعذّر إلغاء إخفاء %1");
/// Copying into the new copy, worded as its writing.
inline const QString could_not_write_the_copy = QStringLiteral(u"تعذّرت كتابة النسخة");

// What a step was done to: the new copy, or a file named by %1.
inline const QString the_copy = QStringLiteral(u"النسخة");
inline const QString the_file = QStringLiteral(u"الملف %1");

// The system's errors that the boxes word themselves.
inline const QString no_space = QStringLiteral(u"لا توجد مساحة كافية على وسيط التخزين");
inline const QString over_quota = QStringLiteral(u"تجاوزت المساحة المسموح لك بها على وسيط التخزين");
inline const QString permission_denied = QStringLiteral(u"ليس لديك إذن بذلك");
inline const QString read_only_medium = QStringLiteral(u"وسيط التخزين للقراءة فقط");
inline const QString not_found = QStringLiteral(u"الملف أو المجلد غير موجود");
inline const QString io_error =
    QStringLiteral(u"خطأ في الإدخال والإخراج؛ ربما تلف وسيط التخزين أو نُزع");
inline const QString too_large = QStringLiteral(u"الملف أكبر مما يقبله نظام الملفات");
inline const QString not_a_regular_file = QStringLiteral(u"ليس ملفًا عاديًا");

// The program's own findings.
/// %1 the image.
inline const QString image_changed =
    QStringLiteral(u"تغيّر الملف %1 أثناء نسخه، ولذلك لم تُحفظ النسخة");
/// %1 what was read back, %2 the first byte that differs.
inline const QString read_back_differs =
    QStringLiteral(u"%1 التي أُعيدت قراءتها من وسيط التخزين تختلف عمّا كُتب فيها، وأول اختلاف "
                   u"عند البايت %2");
/// %1 the bytes copied, %2 the image's size.
inline const QString copy_ended =
    QStringLiteral(u"توقّف النسخ بعد %1 بايت من أصل %2، فلعل الملف تغيّر أثناءه، ولذلك لم تُحفظ "
                   u"النسخة");
/// %1 the chosen name.
inline const QString is_the_image =
    QStringLiteral(u"لا يمكن حفظ النسخة باسم %1: إنه الملف الأصلي نفسه، ولم يتغيّر");
/// %1 the link.
inline const QString another_users_link =
    QStringLiteral(u"الرابط الرمزي %1 وضعه مستخدم آخر في مجلد مشترك، ولذلك لا يتبعه البرنامج ولا "
                   u"يكتب فوقه");
/// %1 the chosen name.
inline const QString another_file_in_place =
    QStringLiteral(u"يشير الاسم %1 إلى ملف غير النسخة التي أُعيدت قراءتها");

// What the chosen name (%1) holds after the failure.
inline const QString nothing_changed_in = QStringLiteral(u"ولم يتغيّر شيء في %1");
inline const QString no_file_made_as = QStringLiteral(u"ولم يُنشأ ملف باسم %1");
inline const QString copy_unconfirmed =
    QStringLiteral(u"وقد كُتبت النسخة باسم %1، لكن النظام لم يؤكد أنها محفوظة على وسيط التخزين");
inline const QString still_hidden = QStringLiteral(u"والنسخة الآن باسم %1 لكنها ما زالت مخفية");
inline const QString replaced_may_be_gone =
    QStringLiteral(u"وقد يكون الملف الذي وافقت على استبداله قد حُذف");
inline const QString another_file_as = QStringLiteral(u"ويحمل الاسم %1 الآن ملفًا غير النسخة");

// What the user can do.
inline const QString wait_for_the_writer =
    QStringLiteral(u"انتظر حتى ينتهي البرنامج الذي يكتب فيه، ثم أعد المحاولة");
inline const QString try_another_medium =
    QStringLiteral(u"قد يكون وسيط التخزين تالفًا، فجرّب وسيطًا آخر");
inline const QString save_elsewhere = QStringLiteral(u"احفظ النسخة في مجلد آخر أو باسم آخر");
inline const QString check_the_copy =
    QStringLiteral(u"اختر النسخة وافحص توقيعها قبل استعمالها، أو أعد التحويل");
inline const QString unhide_it =
    QStringLiteral(u"ألغِ إخفاءها من خصائص الملف، ثم افحص توقيعها قبل استعمالها");
inline const QString check_the_folder = QStringLiteral(u"تحقّق من المجلد، ثم أعد التحويل");

/// A step and what stopped it: "step: cause".
inline QString because(const QString &step, const QString &cause) {
    return step + QStringLiteral(u": ") + cause;
}

/// A sentence as the boxes join one: what happened, then what the chosen name holds, then what
/// the user can do; the last two only where the row has them.
inline QString sentence(const QString &fact, const QString &holds = {},
                        const QString &advice = {}) {
    QString joined = fact;
    if (!holds.isEmpty())
        joined += QStringLiteral(u"، ") + holds;
    if (!advice.isEmpty())
        joined += QStringLiteral(u"؛ ") + advice;
    return joined;
}

} // namespace failure_words
