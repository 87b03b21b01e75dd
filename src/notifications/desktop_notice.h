// Desktop notifications (org.freedesktop.Notifications on the session bus)
// and, where no notification service answers, a message box: how a program
// without a tray of its own (the extension program) tells the user, and how
// the window shows a balloon on a desktop without a tray.
//
// Thread-safety: SendDesktopNotification may be called from any thread once
// an application object exists; TellUser makes one when there is none and is
// meant for a program's single thread.
#pragma once

#include <QString>

// How long a notification stays (ms).
inline constexpr int kDesktopNoticeMilliseconds = 10000;

// A desktop notification. True only once the service has answered: a session
// bus without the service answers with an error, and then nothing shows.
// False as well without a session bus (no DBUS_SESSION_BUS_ADDRESS: the bus
// library would otherwise try to launch a bus of its own).
bool SendDesktopNotification(const QString& title, const QString& text,
                             int milliseconds = kDesktopNoticeMilliseconds);

// How TellUser reached the user.
enum class NoticeShown { kNotification, kMessageBox, kNone };

// A desktop notification; when none is answered and a display is named
// (DISPLAY or WAYLAND_DISPLAY), a warning message box that waits to be
// closed; else nothing. Makes the application object it needs when the
// process has none.
NoticeShown TellUser(const QString& title, const QString& text);
