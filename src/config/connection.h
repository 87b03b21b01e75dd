// The connection object (one accepted partition at run time) and the
// process-wide connection table.
//
// Thread-safety: ConnectionTable and nextConnectionId are written only by
// createConnections on the user-interface thread, before any connection is
// started; afterwards the set of entries never changes and any thread reads
// it without a lock, holding plain pointers to the entries (map nodes never
// move). Within a connection, `stopRequested` is atomic; `connected`,
// `connectionKey` and `watcherThread` are changed only by the sync commands
// and the stop-all routine; `config` is read-only after initialise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/win32/types.h"

// The cloud-files connection key, a 64-bit value handed out by the connect
// operation. Declared exactly as the cloud-files header declares it (an alias
// may be repeated when it names the same type), so this header does not pull
// in the whole cloud-files interface.
using CF_CONNECTION_KEY = LONGLONG;

// Owns one HANDLE of the platform layer and closes it (CloseHandle) when
// replaced and when destroyed. Not thread-safe; owned by its watcher record.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  // Takes over a new handle (INVALID_HANDLE_VALUE and nullptr hold none),
  // closing the previous one.
  OwnedHandle& operator=(HANDLE handle) {
    reset(handle);
    return *this;
  }

  HANDLE get() const { return handle_; }
  operator HANDLE() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr);
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void close();
  HANDLE handle_ = nullptr;
};

struct Tarnwell_Connection;

using ChangeCallback = std::function<void(std::vector<std::u16string>, Tarnwell_Connection*)>;

constexpr std::size_t kNotifyBufferSize = 1600;

// A connection's folder watcher record (filled when the connection starts).
// Move-only: replacing it closes the old directory handle.
struct DirectoryWatcher {
  Tarnwell_Connection* owner = nullptr;
  OwnedHandle directory;  // the watched folder, opened for overlapped reads
  std::u16string path;    // equal to the connection's config.localPath
  std::vector<BYTE> notifyBuffer;  // kNotifyBufferSize bytes once watching
  OVERLAPPED overlapped{};
  std::stop_source cancellation;  // a new source for every fresh record
  ChangeCallback callback;
};

struct Tarnwell_Connection {
  Tarnwell_Connection() = default;
  // A connection is destroyed only after its watcher thread has been
  // stopped; a thread that is still running is stopped and joined here
  // rather than ending the process.
  ~Tarnwell_Connection();
  Tarnwell_Connection(const Tarnwell_Connection&) = delete;
  Tarnwell_Connection& operator=(const Tarnwell_Connection&) = delete;

  // Sets id, config, providerId and providerAccount and clears `connected`.
  // False, with nothing changed, for a negative id.
  bool initialise(std::int32_t newId, const PartitionConfig& newConfig);

  // Sets stopRequested and joins watcherThread, leaving it empty. No thread,
  // a call from the watcher thread itself or a failed join is swallowed;
  // stopRequested stays set in every case.
  void stopWatching();

  std::int32_t id = -1;
  std::u16string providerId;       // "TarnwellProviderId" + id
  std::u16string providerAccount;  // "TarnwellProviderAccount" + id
  PartitionConfig config;
  CF_CONNECTION_KEY connectionKey = 0;
  DirectoryWatcher watcher;
  std::atomic<bool> stopRequested{false};
  bool connected = false;
  std::thread watcherThread;
  std::u16string logFilePath;
};

inline void stopWatching(Tarnwell_Connection& connection) { connection.stopWatching(); }

// The process-wide table, ascending by id, and the id counter.
extern std::map<std::int32_t, Tarnwell_Connection> ConnectionTable;
extern std::int32_t nextConnectionId;

// The process-wide copy of the settings taken by createConnections.
extern AppSettings ProcessSettings;

// Called by createConnections between the copy of the settings and the first
// connection: the place where the stop-all routine is installed as the
// console control handler. Set by the provider at start-up; may stay empty.
extern std::function<void()> InstallStopAllHandler;

// Inserts (or reuses) the entry for nextConnectionId, initialises it and
// returns its id; -1 with nothing changed when the counter is negative.
std::int32_t createConnection(const PartitionConfig& config);

// Copies the settings into ProcessSettings, runs InstallStopAllHandler, then
// creates one connection per partition in name order.
void createConnections(const AppSettings& settings);

// Whether path is an item below the connection's local folder, by a walk of
// the folder (links not followed) comparing each entry's full path with path
// code unit by code unit. Entry paths join the folder text and the names with
// "/" (the separator of the paths this platform hands out). The folder itself
// is never owned. Throws std::filesystem::filesystem_error when the walk
// cannot start or an entry on the way cannot be read.
bool OwnsPath(const Tarnwell_Connection& connection, const std::u16string& path);

// Tests only: stops every watcher, empties the table and ProcessSettings,
// sets the counter back to 0 and clears the handler hook.
void ResetConnectionTableForTests();
