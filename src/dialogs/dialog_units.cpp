/*
 * Converts template units to pixels: the constructor measures the font once into two base units,
 * and x, y, rect and size all scale through the rounding helper.
 */
#include "dialogs/dialog_units.h"

#include <QFontMetrics>
#include <QStringList>

namespace {

// MulDiv with rounding to the nearest integer.
int Scale(int value, int numerator, int denominator) {
  // Widened to 64 bits so value times numerator cannot overflow int.
  const long long product = static_cast<long long>(value) * numerator;
  // Rounds half away from zero: Scale(5, 7, 4) is (35 + 2) / 4 = 9, where 35 / 4 alone gives 8.
  return static_cast<int>((product >= 0 ? product + denominator / 2 : product - denominator / 2) /
                          denominator);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // letters / 26 is twice the average letter width, so adding one and halving rounds it: 312 px
  // gives 12, then 13 / 2 = 6.
  baseX_ = (letters / 26 + 1) / 2;
  baseY_ = metrics.height();
  // A font that measures zero would collapse every conversion to zero pixels.
  if (baseX_ < 1) baseX_ = 1;
  if (baseY_ < 1) baseY_ = 1;
}

int DialogUnits::x(int units) const { return Scale(units, baseX_, 4); }
int DialogUnits::y(int units) const { return Scale(units, baseY_, 8); }

QRect DialogUnits::rect(int left, int top, int width, int height) const {
  // Edges are converted, not sizes, so neighbours share their borders.
  const int l = x(left), t = y(top);
  return QRect(l, t, x(left + width) - l, y(top + height) - t);
}

QSize DialogUnits::size(int width, int height) const { return QSize(x(width), y(height)); }

QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("MS Shell Dlg"), QStringLiteral("Tahoma"),
                    QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
  font.setPointSize(8);
  return font;
}
