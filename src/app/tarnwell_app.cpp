#include "app/tarnwell_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include "app/tarnwell_dlg.h"
#include "config/config.h"
#include "notifications/notifications.h"
#include "platform/win32/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/process.h"
#include "platform/win32/run_program.h"
#ifdef NIMBREL_COMMAND_CHANNEL
#include "shellchannel/command_channel.h"
#include "shellchannel/shell_command_ui.h"
#endif

namespace {

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The caption of the second instance's message: "Orvane-Nimbrel v0.1 2104291 - Сообщение".
std::u16string MessageCaption() {
  return std::u16string(kProductTitle) + u' ' + kProductVersion + u' ' + kBuildText + u" - Сообщение";
}

}  // namespace

const std::vector<std::u16string>& CTarnwellApp::RegisterArguments() {
  static const std::vector<std::u16string> arguments{u"register"};
  return arguments;
}

const std::vector<std::u16string>& CTarnwellApp::UnregisterArguments() {
  static const std::vector<std::u16string> arguments{u"unregister"};
  return arguments;
}

std::u16string CTarnwellApp::ExtensionPath() {
  std::u16string folder = executableFolder();
  if (folder.empty()) return {};
  if (folder.back() != u'/') folder += u'/';
  return folder + kExtensionProgram;
}

CTarnwellApp::CTarnwellApp() {
  messageBox = [](const std::u16string& text, const std::u16string& caption) {
    QMessageBox box(QMessageBox::NoIcon, ToQString(caption), ToQString(text), QMessageBox::Ok);
    box.exec();
  };
  runProgram = [](const std::u16string& program, const std::vector<std::u16string>& arguments) {
    // A missing extension program only means the file manager offers no
    // commands; its result is not looked at.
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    platform::RunProgramAndWait(program, arguments);
  };
  runWindow = [](CTarnwellDlg& window) {
    QObject::connect(&window, &QDialog::finished, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    window.show();
    QApplication::exec();
  };
}

bool CTarnwellApp::InitInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Nimbrel");
  if (mutex == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    messageBox(u"Программа уже запущена.", MessageCaption());
    CloseHandle(mutex);
    return false;
  }

  const std::u16string extension = ExtensionPath();
  if (!extension.empty()) runProgram(extension, RegisterArguments());

  QApplication::setQuitOnLastWindowClosed(false);
  {
    CTarnwellDlg window;
    window.OnInitDialog();
#ifdef NIMBREL_COMMAND_CHANNEL
    // The extension's commands arrive while the window runs; they run on the
    // window's thread, between its other messages.
    QtShellCommandUi ui(&window);
    CommandChannel channel(ui, QueuedOn(&window));
    channel.Start();
    runWindow(window);
    channel.Stop();
#else
    runWindow(window);
#endif
    // The mutex goes before the extension is unregistered, as the window's
    // end is the program's end.
    CloseHandle(mutex);
    if (!extension.empty()) runProgram(extension, UnregisterArguments());
  }
  return false;
}
