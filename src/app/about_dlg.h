// The about box (dialog 100 of the original design): the application icon,
// the product and version, and the button "ОК".
//
// Thread-safety: a QWidget; user-interface thread only.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
