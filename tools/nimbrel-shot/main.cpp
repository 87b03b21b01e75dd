// nimbrel-shot WINDOW_ID OUTPUT.png
//
// Saves a picture of one X window (its id as xdotool prints it, decimal or
// 0x-hexadecimal) as PNG. Used by the demo and the end-to-end test under a
// virtual display, which has no screenshot program of its own.
//
// A window that has just been mapped may not be painted yet: its picture is
// one flat colour. The picture is taken again until it shows more than one
// colour, for up to 60 seconds; a window still flat then is saved as it is,
// with a line on the error output.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QThread>
#include <cstdio>

namespace {

bool IsFlat(const QImage& image) {
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nimbrel-shot WINDOW_ID OUTPUT.png\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  bool ok = false;
  const WId window = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!ok || screen == nullptr) {
    std::fprintf(stderr, "nimbrel-shot: bad window id or no screen\n");
    return 1;
  }
  QElapsedTimer waited;
  waited.start();
  QPixmap picture = screen->grabWindow(window);
  while (!picture.isNull() && IsFlat(picture.toImage()) && waited.elapsed() < 60000) {
    QThread::msleep(100);
    picture = screen->grabWindow(window);
  }
  if (!picture.isNull() && IsFlat(picture.toImage())) {
    std::fprintf(stderr, "nimbrel-shot: the window shows one flat colour\n");
  }
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "nimbrel-shot: could not grab or save the window\n");
    return 1;
  }
  return 0;
}
