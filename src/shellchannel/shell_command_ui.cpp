/*
 * The window's command UI runs each notice as a modal dialog on owner_ and returns only when it
 * closes. The dispatcher posts each function as a queued call on the context.
 */
#include "shellchannel/shell_command_ui.h"

#include <QMessageBox>
#include <QMetaObject>

#include "shellchannel/info_dlg.h"

void QtShellCommandUi::showInfo(const std::u16string& path) {
  CInfoDlg dialog(path, owner_);
  dialog.exec();
}

void QtShellCommandUi::showMetadataNotice() {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Nimbrel - Метаданные"),
                  QStringLiteral("Вывод метаданных не реализован"), QMessageBox::Ok, owner_);
  box.exec();
}

CommandChannel::UiDispatcher QueuedOn(QObject* context) {
  return [context](std::function<void()> function) {
    QMetaObject::invokeMethod(context, std::move(function), Qt::QueuedConnection);
  };
}
