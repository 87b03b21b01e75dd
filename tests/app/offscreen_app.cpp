/*
 * Creates the process's single offscreen QApplication on first call; Drain pumps events five
 * rounds.
 */
#include "offscreen_app.h"

#include <QCoreApplication>

namespace nimbrel::test {

QApplication& OffscreenApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps references to argc and argv for its life.
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void Drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace nimbrel::test
