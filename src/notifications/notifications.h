// The user notifications: balloons over the tray icon, the two forms of the
// status text, the transfer counters and the product texts. Every layer that
// tells the user something calls these; the program's window and
// nimbrel-inspect each implement the sink they end in.
//
// Thread-safety: ShowBalloon, ShowActiveStatus and ShowInactiveStatus may be
// called from any thread (the user-interface thread, watcher threads, the
// platform's callback threads). They compose their texts on the calling
// thread and hand them to the notification sink, whose methods must accept calls
// from any thread without blocking on the user-interface thread (the window
// queues them to its own thread; the console sink writes under a lock).
// mainDialog is set and cleared by the sink's owner; a sink must stay
// alive until it has been cleared and no call can still be running in it
// (clear it, then let pending calls drain, as the window does when it goes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

// Product texts.
inline constexpr char16_t kProductTitle[] = u"Orvane-Nimbrel";
inline constexpr char16_t kProductVersion[] = u"v0.1";
inline constexpr char16_t kBuildText[] = u"2104291";
// The title of every balloon.
inline constexpr char16_t kBalloonTitle[] = u"Orvane: Nimbrel v0.1";
// The longest balloon text the notification record holds.
inline constexpr std::size_t kBalloonTextLimit = 255;

// What the notifications update: the main window in the program, a printer
// in nimbrel-inspect, a recorder in tests.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Shows one balloon; false when the notification area refuses it.
  virtual bool showBalloon(const std::u16string& title, const std::u16string& text) = 0;
  // The counters label ("[ 0, 0 ]").
  virtual void setCountersText(const std::u16string& text) = 0;
  // The multi-line status text (lines end with CR LF).
  virtual void setStatusText(const std::u16string& text) = 0;
  // The settings the sink read from the configuration file.
  virtual const AppSettings& settings() const = 0;
};

// The current notification sink; null until one records itself.
extern std::atomic<NotificationSink*> mainDialog;

// Files uploaded and on-demand downloads completed since the last stop-all.
extern std::atomic<std::uint32_t> uploadCount;
extern std::atomic<std::uint32_t> downloadCount;

// Shows a balloon with the text cut to its first 255 characters. False when
// there is no sink or it refused the balloon.
bool ShowBalloon(const std::u16string& text = u"");

// Composes the active status text and the counters label.
void ShowActiveStatus(const std::u16string& state);

// Composes the inactive status text and the label "[ 0, 0 ]".
void ShowInactiveStatus(const std::u16string& state, std::size_t partitions,
                        std::int32_t errors);

// The texts themselves, for sinks and tests.
std::u16string ComposeActiveStatus(const std::u16string& state, const AppSettings& settings);
std::u16string ComposeInactiveStatus(const std::u16string& state, std::size_t partitions,
                                     std::int32_t errors);
std::u16string ComposeCounters(std::uint32_t uploads, std::uint32_t downloads);
