#pragma once

// Answers modal dialogs from inside their own event loops, the way a user would.

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <functional>

/// Calls `answer` with the next modal dialog once it is shown. Pollers belong to `owner`, a
/// per-test object, so one that never fired cannot answer a dialog of a later test.
inline void on_next_dialog(QObject *owner, std::function<void(QDialog *)> answer) {
    auto *timer = new QTimer(owner);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, answer = std::move(answer)] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        answer(dialog);
    });
    timer->start();
}

/// Calls `answer` with every message box shown from now on, each once, until `owner` goes. For
/// boxes that may or may not come, or come more than once.
inline void on_every_box(QObject *owner, std::function<void(QMessageBox *)> answer) {
    auto *timer = new QTimer(owner);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, owner, [answer = std::move(answer)] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        answer(box);
    });
    timer->start();
}
