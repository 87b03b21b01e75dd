// The program's end of the command channel: serves the command socket
// (platform/shell/command_socket.h), reads each copy-data record
// (shellchannel/copy_data.h) and runs its command on the user-interface
// thread, replying with the command's result.
//
// Only the program's own user and root may send; a record from anybody
// else is refused before it is read. A malformed record is refused too. A
// refused record runs nothing, gets no reply (the sender sees the
// connection closed) and leaves one English diagnostic line; the channel
// keeps serving.
//
//   CommandChannel channel(ui, dispatch);  // ui: the window's ShellCommandUi
//   channel.Start();                       // false: no channel, see the line
//   ...
//   channel.Stop();                        // before ui and dispatch go away
//
// Thread-safety: construct, Start and Stop on the user-interface thread.
// The channel's own thread reads records and hands each command to
// `dispatch`, which must run the given function later on the
// user-interface thread (a queued call, never a direct one); the channel's
// thread waits for it, so commands run one at a time, in order. Stop
// abandons a command that has not run yet (the posted function then does
// nothing), so the owner may destroy the ui right after Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell/command_socket.h"
#include "shellchannel/shell_command.h"

class CommandChannel {
 public:
  // Runs a function on the user-interface thread, later (queued).
  using UiDispatcher = std::function<void(std::function<void()>)>;
  // Runs one command and returns its reply (OnShellCommand in the program).
  using CommandHandler = std::function<std::uint32_t(std::uint64_t code, const std::u16string& path)>;
  // Receives each diagnostic line (without its line end).
  using DiagnosticSink = std::function<void(const std::string& line)>;

  // The program's channel: OnShellCommand with `ui`, at
  // platform::CommandSocketPath(), diagnostics on standard output.
  CommandChannel(ShellCommandUi& ui, UiDispatcher dispatch);
  // Any handler, socket path and diagnostic sink (tests and tools).
  CommandChannel(UiDispatcher dispatch, CommandHandler handler, std::string socketPath,
                 DiagnosticSink diagnostics = nullptr);
  ~CommandChannel();  // Stop()
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Opens the socket and starts serving. False, with a diagnostic line, when
  // there is no runtime folder or the socket cannot be made (another program
  // instance listens there, for one).
  bool Start();
  void Stop();

  const std::string& socketPath() const { return server_.path(); }
  // The time one record may take to arrive (default 5 s).
  void SetRecordTimeout(int milliseconds) { server_.SetRecordTimeout(milliseconds); }

 private:
  struct Pending;
  std::optional<std::uint32_t> OnRecord(const platform::PeerCredentials& peer,
                                        std::string_view bytes, platform::RecordEnd end);
  void Report(const std::string& line);

  UiDispatcher dispatch_;
  CommandHandler handler_;
  DiagnosticSink diagnostics_;
  std::mutex mutex_;
  std::shared_ptr<Pending> pending_;  // the command waiting for the UI thread
  bool stopping_ = false;
  platform::CommandSocketServer server_;
};
