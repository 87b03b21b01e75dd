/*
 * Bridges the command socket to the user-interface thread: the socket server calls OnRecord on the
 * channel's thread with each record's bytes, OnRecord parses them, posts the command through
 * dispatch_ and blocks until the posted function stores a reply or Stop abandons it. pending_ and
 * stopping_, guarded by mutex_, are the state both threads share. Stop sets stopping_ and abandons
 * pending_ before stopping the server, so a record arriving afterwards is dropped and a waiting
 * one is released without a reply.
 */
#include "shellchannel/command_channel.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/win32/errors.h"
#include "shellchannel/copy_data.h"

// One command handed to the user-interface thread. `abandoned` and `reply`
// are guarded by the mutex; the UI thread reads `abandoned` before running
// the command, so a command posted before Stop never runs after it.
struct CommandChannel::Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool abandoned = false;
  // Set only by the posted function; std::nullopt after the wait means Stop came first, so the
  // sender gets no reply.
  std::optional<std::uint32_t> reply;
};

CommandChannel::CommandChannel(UiDispatcher dispatch, CommandHandler handler,
                               std::string socketPath, DiagnosticSink diagnostics)
    : dispatch_(std::move(dispatch)),
      handler_(std::move(handler)),
      diagnostics_(std::move(diagnostics)),
      server_(
          std::move(socketPath), kMaxCopyDataRecord,
          [this](const platform::PeerCredentials& peer) {
            // Accepts the program's own user or root (uid 0); returning false refuses the sender,
            // with a diagnostic naming its uid and pid.
            if (peer.uid == platform::CurrentUserId() || peer.uid == 0) return true;
            Report("Shell command refused: the sender (uid " + std::to_string(peer.uid) +
                   ", pid " + std::to_string(peer.pid) +
                   ") is neither this program's user nor root");
            return false;
          },
          [this](const platform::PeerCredentials& peer, std::string_view bytes,
                 platform::RecordEnd end) { return OnRecord(peer, bytes, end); }) {}

CommandChannel::~CommandChannel() { Stop(); }

bool CommandChannel::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first so that a channel stopped earlier accepts records again after a new Start.
    stopping_ = false;
  }
  // An empty path means no private runtime folder was found; the server is then never started.
  if (server_.path().empty()) {
    Report("Shell command channel not started: no private runtime folder for this user");
    return false;
  }
  if (!server_.Start()) {
    Report("Shell command channel not started at " + server_.path() + ", error " +
           std::to_string(GetLastError()));
    return false;
  }
  return true;
}

void CommandChannel::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes OnRecord's wait at once; if the posted function has not run yet, it sees abandoned and
    // returns without calling the handler.
    if (pending_) {
      std::lock_guard<std::mutex> pendingLock(pending_->mutex);
      pending_->abandoned = true;
      pending_->done.notify_all();
    }
  }
  // Called after mutex_ is released, because a woken OnRecord takes mutex_ again to clear
  // pending_.
  server_.Stop();
}

namespace {

void Emit(const CommandChannel::DiagnosticSink& sink, const std::string& line) {
  if (sink) {
    sink(line);
    return;
  }
  // Without a sink, each line goes to standard output and is flushed so that it appears at once.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

void CommandChannel::Report(const std::string& line) { Emit(diagnostics_, line); }

std::optional<std::uint32_t> CommandChannel::OnRecord(const platform::PeerCredentials& peer,
                                                      std::string_view bytes,
                                                      platform::RecordEnd end) {
  const std::string sender = " (pid " + std::to_string(peer.pid) + ")";
  // Any end but Complete runs nothing and returns no reply, so the sender sees the connection
  // close.
  switch (end) {
    case platform::RecordEnd::TooLong:
      Report("Shell command refused" + sender + ": the record exceeds " +
             std::to_string(kMaxCopyDataRecord) + " bytes");
      return std::nullopt;
    case platform::RecordEnd::TimedOut:
      Report("Shell command refused" + sender + ": the record did not arrive in time (" +
             std::to_string(bytes.size()) + " bytes received)");
      return std::nullopt;
    case platform::RecordEnd::Failed:
      Report("Shell command refused" + sender + ": the connection broke");
      return std::nullopt;
    case platform::RecordEnd::Complete:
      break;
  }
  std::string problem;
  std::optional<CopyDataRecord> record = ParseCopyData(bytes, &problem);
  if (!record) {
    Report("Shell command refused" + sender + ": " + problem);
    return std::nullopt;
  }

  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Stop no new command is posted; the record is dropped without a reply.
    if (stopping_) return std::nullopt;
    pending_ = pending;
  }
  CommandHandler handler = handler_;
  const std::uint64_t code = record->dwData;
  std::u16string path = std::move(record->path);
  // The posted function holds copies of everything it uses: the channel
  // may be gone by the time a long command (a modal dialog) returns.
  dispatch_([pending, handler, code, path, sink = diagnostics_] {
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->abandoned) return;
    }
    // A command that fails on its way still answers 1: the path existed,
    // and the sender must not wait for a reply that never comes.
    std::uint32_t reply = 1;
    try {
      reply = handler(code, path);
    } catch (const std::exception& e) {
      Emit(sink, "Shell command " + std::to_string(code) + " failed: " + e.what());
    } catch (...) {
      Emit(sink, "Shell command " + std::to_string(code) + " failed");
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->reply = reply;
    pending->done.notify_all();
  });
  std::optional<std::uint32_t> reply;
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    // Returns once the handler's reply is stored or Stop abandons the command; if both happened,
    // the stored reply is still returned.
    pending->done.wait(lock, [&] { return pending->reply.has_value() || pending->abandoned; });
    reply = pending->reply;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the slot keeps a later Stop from marking this finished command abandoned.
  pending_.reset();
  return reply;
}
