// nimbrel-shot WINDOW_ID OUTPUT.png
//
// Saves a picture of one X window (its id as xdotool prints it, decimal or
// 0x-hexadecimal) as PNG. Used by the demo and the end-to-end test under a
// virtual display, which has no screenshot program of its own.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <cstdio>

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
  const QPixmap picture = screen->grabWindow(window);
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "nimbrel-shot: could not grab or save the window\n");
    return 1;
  }
  return 0;
}
