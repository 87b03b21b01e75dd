/*
 * Paints the application icon in code rather than loading it: the helper draws one square pixmap
 * of a given size, and AppIcon collects five sizes into one QIcon.
 */
#include "dialogs/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A cloud over a folder tab: the partitions' folders backed by a server.
QPixmap Draw(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(230, 170, 40));
  // Every coordinate is a fraction of the side, so each size keeps the same proportions.
  painter.drawRoundedRect(QRectF(0.06 * s, 0.42 * s, 0.88 * s, 0.5 * s), 0.06 * s, 0.06 * s);
  painter.drawRect(QRectF(0.06 * s, 0.36 * s, 0.36 * s, 0.1 * s));
  QPainterPath cloud;
  cloud.addEllipse(QRectF(0.14 * s, 0.12 * s, 0.34 * s, 0.34 * s));
  cloud.addEllipse(QRectF(0.36 * s, 0.04 * s, 0.42 * s, 0.42 * s));
  cloud.addEllipse(QRectF(0.6 * s, 0.18 * s, 0.3 * s, 0.3 * s));
  cloud.addRoundedRect(QRectF(0.14 * s, 0.3 * s, 0.76 * s, 0.18 * s), 0.08 * s, 0.08 * s);
  painter.setBrush(QColor(40, 110, 200));
  // simplified() merges the overlapping ellipses and bar into one outline, so the cloud is filled
  // as a single shape.
  painter.drawPath(cloud.simplified());
  return pixmap;
}

}  // namespace

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(Draw(size));
  return icon;
}
