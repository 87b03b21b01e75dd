// CInfoDlg: the file information dialog (template 134), side by side the
// local file's facts (1009) and the server's (1010), with "ОК" (1) and
// "Отмена" (2), which both close it. Everything is gathered once, while the
// dialog is constructed, before it is shown; nothing is refreshed later.
//
// Thread-safety: user-interface thread only.
#pragma once

#include <QDialog>
#include <QIcon>
#include <string>

class QPlainTextEdit;

class CInfoDlg : public QDialog {
 public:
  explicit CInfoDlg(const std::u16string& path, QWidget* parent = nullptr);

  // The texts as composed (lines end with CR LF); the panes show them with
  // the line ends the edit controls use.
  const std::u16string& localText() const { return localText_; }
  const std::u16string& serverText() const { return serverText_; }

  std::u16string targetPath;
  QIcon appIcon;

 private:
  std::u16string localText_;
  std::u16string serverText_;
};
