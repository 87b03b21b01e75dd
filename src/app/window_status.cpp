/*
 * Hands balloons, counter texts and status texts to the attached window. Each call takes mutex_,
 * runs directly on the window's thread, and otherwise posts a lambda to run there later. The
 * lambda holds copies of the converted texts, so nothing borrowed from the caller is used after
 * the call returns.
 */
#include "app/window_status.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "app/tarnwell_dlg.h"

namespace {

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

WindowStatusTarget& WindowStatusTarget::Instance() {
  // A function-local static, so the first call creates the target exactly once, even when several
  // threads call at the same time.
  static WindowStatusTarget* target = new WindowStatusTarget;
  return *target;
}

void WindowStatusTarget::attach(CTarnwellDlg* window) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
  }
  // Published after window_ is set, so a sink reached through mainDialog already has its window.
  mainDialog.store(this);
}

void WindowStatusTarget::setSettings(const AppSettings& settings) { settings_ = settings; }

void WindowStatusTarget::detach() {
  NotificationSink* self = this;
  // Clears mainDialog only while it still names this target; any other sink stored there stays.
  mainDialog.compare_exchange_strong(self, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = nullptr;
}

// The window is posted to (or called) while mutex_ is held: detach takes the
// same lock before the window is destroyed, so the pointer is alive for the
// whole call. Posting never waits for the user-interface thread.
bool WindowStatusTarget::showBalloon(const std::u16string& title, const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return false;
  CTarnwellDlg* window = window_;
  // Only this direct path reports whether the balloon was shown; the queued path returns only
  // whether the call was posted.
  if (QThread::currentThread() == window->thread()) return window->displayBalloon(ToQString(title), ToQString(text));
  return QMetaObject::invokeMethod(
      window, [window, t = ToQString(title), b = ToQString(text)] { window->displayBalloon(t, b); },
      Qt::QueuedConnection);
}

void WindowStatusTarget::setCountersText(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  CTarnwellDlg* window = window_;
  // The counter serves both texts and only grows. For example, two status calls queued with 7 and
  // 8 that arrive as 8 then 7: the 7 is dropped because 7 < 8.
  const std::uint64_t sequence = ++sequence_;
  if (QThread::currentThread() == window->thread()) {
    window->displayCounters(ToQString(text), sequence);
    return;
  }
  QMetaObject::invokeMethod(
      window, [window, t = ToQString(text), sequence] { window->displayCounters(t, sequence); },
      Qt::QueuedConnection);
}

void WindowStatusTarget::setStatusText(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  CTarnwellDlg* window = window_;
  const std::uint64_t sequence = ++sequence_;
  if (QThread::currentThread() == window->thread()) {
    window->displayStatus(ToQString(text), sequence);
    return;
  }
  QMetaObject::invokeMethod(
      window, [window, t = ToQString(text), sequence] { window->displayStatus(t, sequence); },
      Qt::QueuedConnection);
}
