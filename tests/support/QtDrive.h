#pragma once

// Driving Qt dialogs from a test: acting once a modal window is up, typing into a widget.
// Header only, for the Qt tests.

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace kvotest {

// Runs `action` once the modal window named `name` is the active modal window, however
// long that takes on a loaded machine (a window that never comes is left to the test's
// time-out).
inline void WhenModal(const QString& name, std::function<void(QDialog*)> action)
{
    QTimer::singleShot(10, [name, action = std::move(action)]() mutable {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (modal && modal->objectName() == name && modal->isVisible()) {
            action(modal);
            return;
        }
        WhenModal(name, std::move(action));
    });
}

// Types `text` as key presses carrying characters, accented ones too.
inline void Type(QWidget* widget, const QString& text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace kvotest
