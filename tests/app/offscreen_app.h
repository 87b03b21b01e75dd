// The application object of the widget tests: one offscreen QApplication
// per process, and a way to run the calls queued for the user-interface
// thread. Used by the window's and the file information dialog's tests.
#pragma once

#include <QApplication>

namespace nimbrel::test {

// The application object every widget needs (created once, offscreen).
QApplication& OffscreenApp();

// Runs queued calls for the window until nothing is pending.
void Drain();

}  // namespace nimbrel::test
