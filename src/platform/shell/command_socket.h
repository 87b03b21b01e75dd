// The command socket: the Linux stand-in for the window message through
// which the file-manager extension hands its commands to the running
// program.
//
// A Unix stream socket in the user's runtime folder. Each connection carries
// one record: the sender writes the record's bytes, ends its side of the
// connection (shutdown SHUT_WR) and waits for a 4-byte reply, a 32-bit
// unsigned value in little-endian order. The listener closes the connection
// without a reply when it refuses the record.
//
// Both ends know who is at the other end from the kernel (SO_PEERCRED, taken
// when the connection was made), never from anything the peer sends: the
// server asks its caller whether to serve that peer before it reads a byte,
// the client accepts a reply only from a listener of its own user or root.
//
// Thread-safety: the free functions are thread-safe. A CommandSocketServer
// is started and stopped by its owner's thread; its callbacks run on the
// server's own thread, one connection at a time (a second sender waits in
// the listen backlog until the first is answered).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/win32/runtime_folder.h"
#include "platform/win32/types.h"

namespace platform {

// The program's command socket: UserRuntimeFolder() + "/nimbrel-command".
// Empty when there is no runtime folder.
std::string CommandSocketPath();

// The user id of the calling process (effective).
std::uint32_t CurrentUserId();

// Who is at the other end of a connection, as the kernel recorded it when
// the connection was made.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// How the reading of one record ended.
enum class RecordEnd {
  Complete,  // the sender ended its side; all its bytes were read
  TooLong,   // more bytes came than the record may have; reading stopped
  TimedOut,  // the sender neither finished nor ended within the time-out
  Failed,    // the connection broke
};

class CommandSocketServer {
 public:
  // Runs before anything is read from the peer; false refuses it (the
  // connection is closed, nothing is read).
  using PeerFilter = std::function<bool(const PeerCredentials& peer)>;
  // Gets the bytes the peer sent (at most maxRecordBytes + 1) and how the
  // reading ended; returns the reply, or nothing to close without one. A
  // peer that ends the connection without sending anything (as the probe of
  // a second Start does) reaches no handler.
  using RecordHandler = std::function<std::optional<std::uint32_t>(
      const PeerCredentials& peer, std::string_view bytes, RecordEnd end)>;

  CommandSocketServer(std::string path, std::size_t maxRecordBytes, PeerFilter filter,
                      RecordHandler handler);
  ~CommandSocketServer();  // Stop()
  CommandSocketServer(const CommandSocketServer&) = delete;
  CommandSocketServer& operator=(const CommandSocketServer&) = delete;

  // Creates the socket (mode 0600; a stale socket file of an earlier run at
  // the path is replaced, anything else there is left alone and fails the
  // start) and starts the server's thread. FALSE with the last error set
  // when the socket cannot be made; a second Start while running fails with
  // ERROR_ALREADY_EXISTS.
  BOOL Start();
  // Stops the thread (a connection being served is dropped without a reply
  // once its handler returns), closes the socket and removes its file when it
  // is still the one this server made. Never called from a callback.
  void Stop();

  const std::string& path() const { return path_; }
  // The time one record may take to arrive; tests shorten it.
  void SetRecordTimeout(int milliseconds) { recordTimeoutMs_ = milliseconds; }

 private:
  void Run();
  void Serve(int connection);

  std::string path_;
  std::size_t maxRecordBytes_;
  PeerFilter filter_;
  RecordHandler handler_;
  int recordTimeoutMs_ = 5000;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte or its closing ends the thread
  std::uint64_t device_ = 0, inode_ = 0;  // the socket file this server made
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends one record to the listener at path and returns its reply.
// Refuses a listener of another user than the caller's own or root
// (ERROR_ACCESS_DENIED), before anything is sent. Other failures, with the
// last error: ERROR_FILE_NOT_FOUND (no socket there) or ERROR_NOT_READY
// (nobody listens), ERROR_FILENAME_EXCED_RANGE (path too long for a socket
// address), ERROR_BROKEN_PIPE (the listener closed without a reply: it
// refused the record), ERROR_TIMEOUT (no reply within replyTimeoutMs; a
// negative time-out waits without end, as a sender of a command that shows a
// dialog must).
std::optional<std::uint32_t> SendCommandRecord(const std::string& path, std::string_view bytes,
                                               int replyTimeoutMs);

}  // namespace platform
