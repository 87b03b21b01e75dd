// The window's ShellCommandUi: the file information dialog and the metadata
// notice as modal dialogs owned by the main window, and the dispatcher that
// hands the command channel's commands to the user-interface thread.
//
//   QtShellCommandUi ui(mainWindow);
//   CommandChannel channel(ui, QueuedOn(mainWindow));
//   channel.Start();
//   ...
//   channel.Stop();  // before mainWindow and ui go
//
// Thread-safety: QtShellCommandUi is used on the user-interface thread only.
// The dispatcher may be called from any thread while its context object
// lives; the channel's Stop guarantees no call after it returns.
#pragma once

#include <QWidget>

#include "shellchannel/command_channel.h"
#include "shellchannel/shell_command.h"

class QtShellCommandUi : public ShellCommandUi {
 public:
  explicit QtShellCommandUi(QWidget* owner = nullptr) : owner_(owner) {}
  // CInfoDlg for the path, modal; returns when it is closed.
  void showInfo(const std::u16string& path) override;
  // The message box "Вывод метаданных не реализован", caption
  // "Nimbrel - Метаданные", one OK button; returns when it is closed.
  void showMetadataNotice() override;

 private:
  QWidget* owner_;
};

// Runs each function later on the thread of `context`, as a queued call;
// a call still queued when the context is destroyed is dropped.
CommandChannel::UiDispatcher QueuedOn(QObject* context);
