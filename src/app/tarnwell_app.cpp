#include "app/tarnwell_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QMetaObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

// Where the program is on its way to its end, for a signal that asks it to
// end: the window that runs Exit while it runs, then whether the extension
// has been unregistered.
enum class Ending { kNoWindow, kWindow, kUnregistering, kDone };
std::mutex g_endingMutex;
std::condition_variable g_endingChanged;
Ending g_ending = Ending::kNoWindow;
CTarnwellDlg* g_endingWindow = nullptr;

// How long a signal waits for the window to carry out Exit; a window whose
// thread is held longer (a modal dialog's own loop) is ended by the signal.
constexpr auto kExitWait = std::chrono::seconds(30);

void SetEnding(Ending ending, CTarnwellDlg* window = nullptr) {
  std::lock_guard<std::mutex> lock(g_endingMutex);
  g_ending = ending;
  g_endingWindow = window;
  g_endingChanged.notify_all();
}

// SIGTERM (a logout, a shutdown), SIGHUP and SIGINT end the program as
// "Выход из программы" does: the window runs Exit on its own thread, the
// extension's actions are unregistered, and the program ends normally (status
// 0). The signal's thread waits for that and never returns: the process ends
// with its main thread. Not in time, or before the window exists, the other
// handlers and the signal itself end it.
BOOL EndAsExitDoes(DWORD) {
  std::unique_lock<std::mutex> lock(g_endingMutex);
  if (g_ending == Ending::kNoWindow) return FALSE;
  if (g_ending == Ending::kWindow) {
    CTarnwellDlg* window = g_endingWindow;
    QMetaObject::invokeMethod(window, [window] { window->OnExitProgram(); }, Qt::QueuedConnection);
  }
  if (!g_endingChanged.wait_for(lock, kExitWait, [] { return g_ending == Ending::kDone; })) return FALSE;
  lock.unlock();
  // Waiting on nothing that the process's end destroys (a condition variable
  // being destroyed while waited on would hold the end up).
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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
  if (mutex == nullptr) {
    // The name lives in the user's private runtime folder; without one there
    // is no single instance to keep.
    std::fprintf(stderr, "The single-instance name cannot be taken (error %u); the program ends.\n",
                 static_cast<unsigned>(GetLastError()));
    return false;
  }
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
    // After the stop-all routine that loading installs: tried first.
    SetEnding(Ending::kWindow, &window);
    SetConsoleCtrlHandler(EndAsExitDoes, TRUE);
#ifdef NIMBREL_COMMAND_CHANNEL
    // The extension's commands arrive while the window runs; they run on the
    // window's thread, between its other messages.
    QtShellCommandUi ui(&window);
    CommandChannel channel(ui, QueuedOn(&window));
    channel.Start();
    runWindow(window);
    SetEnding(Ending::kUnregistering);
    channel.Stop();
#else
    runWindow(window);
    SetEnding(Ending::kUnregistering);
#endif
    // The mutex goes before the extension is unregistered, as the window's
    // end is the program's end.
    CloseHandle(mutex);
    if (!extension.empty()) runProgram(extension, UnregisterArguments());
    SetEnding(Ending::kDone);
    SetConsoleCtrlHandler(EndAsExitDoes, FALSE);
  }
  return false;
}
