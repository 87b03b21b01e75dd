// Dialog units: the coordinates of the dialog templates, converted to pixels
// from the dialog font's metrics as the template engine of the original
// platform does it (horizontal base unit = the average width of the 52
// letters A-Z and a-z, rounded; vertical base unit = the font's height; one
// unit is a quarter of the first and an eighth of the second).
//
// Thread-safety: plain value type; create it on the user-interface thread
// (font metrics need the application object).
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }
  int x(int units) const;
  int y(int units) const;
  QRect rect(int left, int top, int width, int height) const;
  QSize size(int width, int height) const;

 private:
  int baseX_;
  int baseY_;
};

// The dialog font of the templates: "MS Shell Dlg" 8, which Linux lacks;
// the family list falls back to fonts that have Cyrillic letters.
QFont DialogFont();
