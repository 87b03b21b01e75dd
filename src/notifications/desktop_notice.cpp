#include "notifications/desktop_notice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMessageBox>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace {

// How long a notification service may take to answer (ms): a running one
// answers at once, one that the bus starts on demand within a second or two.
constexpr int kNotifyAnswerMilliseconds = 3000;

bool DisplayNamed() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The process's arguments for an application object made here.
int g_argc = 1;
char g_name[] = "nimbrel";
char* g_argv[] = {g_name, nullptr};

}  // namespace

bool SendDesktopNotification(const QString& title, const QString& text, int milliseconds) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage message =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  message << QStringLiteral("Nimbrel") << 0u << QString() << title << text << QStringList() << QVariantMap()
          << milliseconds;
  return bus.call(message, QDBus::Block, kNotifyAnswerMilliseconds).type() == QDBusMessage::ReplyMessage;
}

NoticeShown TellUser(const QString& title, const QString& text) {
  const bool widgets = DisplayNamed();
  // Without a bus and a display nothing can show: no application object.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && !widgets) return NoticeShown::kNone;
  std::unique_ptr<QCoreApplication> made;
  if (QCoreApplication::instance() == nullptr) {
    made = widgets ? std::make_unique<QApplication>(g_argc, g_argv)
                   : std::make_unique<QCoreApplication>(g_argc, g_argv);
  }
  if (SendDesktopNotification(title, text)) return NoticeShown::kNotification;
  if (!widgets || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return NoticeShown::kNone;
  }
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
  box.exec();
  return NoticeShown::kMessageBox;
}
