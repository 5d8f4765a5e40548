#pragma once

// Answers modal dialogs from inside their own event loops, the way a user would, and closes every
// dialog that no answer was armed for, recording it: an unforeseen box then fails the test that
// showed it, instead of holding it until the function timeout aborts the whole program.

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>

class dialog_driver : public QObject {
public:
    /// What a dialog that nobody expected showed.
    struct unexpected_dialog {
        QString kind;
        QString title;
        QString text;
    };

    /// `on_unexpected` hears of each dialog the catch-all closed, as it closes it.
    explicit dialog_driver(std::function<void(const unexpected_dialog &)> on_unexpected = {})
        : on_unexpected(std::move(on_unexpected)) {
        poll([this] {
            close_unexpected();
            return false;
        });
    }

    /// Calls `answer` with the next modal dialog of type T once it is shown. Arm the answer to a
    /// nested dialog before the call that opens it: a poller cannot fire while its own answer runs.
    template <class T> void on_next(std::function<void(T *)> answer) {
        awaited.append(&T::staticMetaObject);
        poll([this, answer = std::move(answer)] {
            auto *dialog = qobject_cast<T *>(free_modal_dialog());
            if (!dialog)
                return false;
            awaited.removeOne(&T::staticMetaObject);
            give(dialog, [&] { answer(dialog); });
            return true;
        });
    }

    /// Calls `answer` with every message box shown from now on, each once, for boxes that may or
    /// may not come, or come more than once.
    void on_every_box(std::function<void(QMessageBox *)> answer) {
        every_box = true;
        poll([this, answer = std::move(answer)] {
            auto *box = qobject_cast<QMessageBox *>(free_modal_dialog());
            if (box && !box->property("answered").toBool()) {
                box->setProperty("answered", true);
                give(box, [&] { answer(box); });
            }
            return false;
        });
    }

    const QList<unexpected_dialog> &unexpected() const { return seen_unexpected; }

private:
    /// Runs `step` every 5 ms until it returns true.
    void poll(std::function<bool()> step) {
        auto *timer = new QTimer(this);
        timer->setInterval(5);
        connect(timer, &QTimer::timeout, this, [timer, step = std::move(step)] {
            if (step()) {
                timer->stop();
                timer->deleteLater();
            }
        });
        timer->start();
    }

    /// The shown modal dialog, unless an answer is being given to it right now.
    static QDialog *free_modal_dialog() {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog->property("answering").toBool())
            return nullptr;
        return dialog;
    }

    /// Runs `answer` with the dialog marked as being answered; a dialog still shown afterwards
    /// is the catch-all's.
    template <class Answer> static void give(QDialog *dialog, Answer answer) {
        QPointer<QDialog> guard(dialog);
        dialog->setProperty("answering", true);
        answer();
        if (guard)
            guard->setProperty("answering", false);
    }

    void close_unexpected() {
        QDialog *dialog = free_modal_dialog();
        if (!dialog)
            return;
        for (const QMetaObject *kind : awaited) {
            if (dialog->metaObject()->inherits(kind))
                return;
        }
        auto *box = qobject_cast<QMessageBox *>(dialog);
        if (box && every_box)
            return;
        const unexpected_dialog seen{QString::fromLatin1(dialog->metaObject()->className()),
                                     dialog->windowTitle(), box ? box->text() : QString()};
        seen_unexpected.append(seen);
        dialog->reject();
        if (on_unexpected)
            on_unexpected(seen);
    }

    std::function<void(const unexpected_dialog &)> on_unexpected;
    QList<const QMetaObject *> awaited;
    bool every_box = false;
    QList<unexpected_dialog> seen_unexpected;
};
