// The cloud-files layer's side of nimbrel-filterd (platform/filter/protocol.h):
// requests with their answers, and the two sockets a connection keeps.
// Not for use outside src/platform/cldapi/.
//
// Thread-safety: the request functions share one socket per process,
// guarded by a lock (a forked child opens its own); OpenFilterSocket and
// FilterRequest work on the caller's socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/filter/protocol.h"

namespace platform::cf {

// A new socket to the service, or -1 with errno set (ENOENT or
// ECONNREFUSED when no service runs there).
int OpenFilterSocket();

// Sends one request (with at most one descriptor, not closed) and waits
// for its reply on the caller's socket. 0 or an errno; *token gets the
// reply's token and *text its text when given.
int FilterRequest(int socket, filter::Type type, int fd, std::uint64_t id = 0,
                  std::uint64_t* token = nullptr, const std::string& payload = {},
                  std::string* text = nullptr);

// Makes sure the service knows this process (its shared socket is open and
// was answered): where the service holds placeholders by open-permission
// events, this process's own opens of them fetch nothing (its reads still
// do). Called before the layer opens a placeholder to look at it.
void BeKnownToFilter();

// Requests on the process's shared socket. 0 or an errno.
int FilterRegister(int folderFd);
int FilterMark(int fileFd);
// Marks up to filter::kMaxFds files in one request; errors[i] gets the
// answer for fileFds[i]. 0, or an errno for the request as a whole.
int FilterMarkMany(const std::vector<int>& fileFds, std::vector<int>& errors);
int FilterUnmark(int fileFd);
int FilterWatch(std::uint64_t token, int folderFd);
// Watches up to filter::kMaxFds folders in one request; errors[i] gets the
// answer for folderFds[i]. 0, or an errno for the request as a whole.
int FilterWatchMany(std::uint64_t token, const std::vector<int>& folderFds, std::vector<int>& errors);

// Marks a dehydrated file below path's sync root: a root the service does
// not know yet (placeholders made before any connect) is registered with
// it first; a file outside every sync root, or not owned by its root's
// user, is left unmarked. 0 or an errno; *marked tells whether the file
// carries the mark now.
int MarkInSyncRoot(int fileFd, const std::string& path, bool* marked = nullptr);

}  // namespace platform::cf
