// The program "nimbrel": the tray program with its main window.
#include <QApplication>

#include "app/tarnwell_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Nimbrel"));
  CTarnwellApp app;
  app.InitInstance();
  return 0;
}
