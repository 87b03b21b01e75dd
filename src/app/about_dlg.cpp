/*
 * Builds a fixed-size about box holding an icon label, a product-and-version label and a default
 * OK button that accepts the dialog; every position and size comes from a DialogUnits built from
 * the dialog font.
 */
#include "app/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "dialogs/app_icon.h"
#include "dialogs/dialog_units.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("100"));
  setFont(DialogFont());
  // Built after setFont, so its conversions follow the dialog font rather than the parent's.
  const DialogUnits du(font());
  setWindowTitle(QStringLiteral("О Nimbrel"));
  setFixedSize(du.size(170, 62));

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon"));
  const QRect iconRect = du.rect(14, 14, 21, 20);
  icon->setGeometry(iconRect);
  // The smaller side keeps the square pixmap inside the icon's rectangle.
  const int side = std::min(iconRect.width(), iconRect.height());
  icon->setPixmap(AppIcon().pixmap(side, side));

  auto* text = new QLabel(QStringLiteral("Orvane-Nimbrel, версия") + QChar(0x00A0) + QStringLiteral("0.1"), this);
  text->setObjectName(QStringLiteral("text"));
  text->setGeometry(du.rect(42, 14, 114, 8));

  auto* ok = new QPushButton(QStringLiteral("ОК"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.rect(113, 41, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
