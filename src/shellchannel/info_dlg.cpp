/*
 * Builds the file information dialog for one path. The constructor composes a local text and a
 * server text once, then shows each in a read-only, wrapping pane placed in dialog units. ОК
 * accepts the dialog and Отмена rejects it. The pane helper turns the UTF-16 text into a QString
 * and replaces CR LF with LF.
 */
#include "shellchannel/info_dlg.h"

#include <QPlainTextEdit>
#include <QTextOption>
#include <QPushButton>

#include "dialogs/app_icon.h"
#include "dialogs/dialog_units.h"
#include "notifications/notifications.h"
#include "shellchannel/file_info.h"

namespace {

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QPlainTextEdit* Pane(QWidget* parent, const char* id, const QRect& geometry,
                     const std::u16string& text) {
  // The pane is a child of parent, so Qt deletes it with the dialog; the constructor drops the
  // returned pointer.
  auto* pane = new QPlainTextEdit(parent);
  pane->setObjectName(QString::fromLatin1(id));
  pane->setGeometry(geometry);
  pane->setReadOnly(true);
  // Long names and paths wrap inside the pane rather than run out of it.
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // The edit control keeps CR LF as one line end; Qt's plain text knows LF.
  pane->setPlainText(ToQString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  return pane;
}

}  // namespace

CInfoDlg::CInfoDlg(const std::u16string& path, QWidget* parent)
    : QDialog(parent), targetPath(path), appIcon(AppIcon()) {
  setObjectName(QStringLiteral("134"));
  setFont(DialogFont());
  // DialogUnits reads font() after setFont, so every size and rectangle below scales with the
  // dialog font.
  const DialogUnits du(font());
  resize(du.size(379, 262));
  setWindowTitle(ToQString(std::u16string(kProductTitle) + u" " + kProductVersion + u" " +
                           kBuildText + u" - Информация о файле"));
  setWindowIcon(appIcon);

  // The texts are kept in their CR LF form, which is what localText() and serverText() return.
  localText_ = ComposeLocalPane(targetPath);
  serverText_ = ComposeServerPane(targetPath);
  Pane(this, "1009", du.rect(7, 7, 181, 226), localText_);
  Pane(this, "1010", du.rect(191, 7, 181, 226), serverText_);

  auto* ok = new QPushButton(QStringLiteral("ОК"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.rect(269, 241, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("2"));
  cancel->setGeometry(du.rect(322, 241, 50, 14));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}
