// Whether the filter service (nimbrel-filterd) answers, for a program that
// wants to tell its user before it connects anything. Thread-safe.
#pragma once

#include <string>

namespace platform::cf {

// "" when the service answers on its socket; otherwise why not, in the
// system's words for a log ("no service listens on PATH", ...).
std::string FilterServiceProblem();

// The socket the layer uses ($NIMBREL_FILTER_SOCKET, else the default).
std::string FilterSocketPath();

// How the service holds the placeholders of a connected sync root:
// "pre-content" (each read waits for its data) or "open" (an open waits
// for the whole file); "" for a key not connected.
std::string SyncRootEventMode(long long connectionKey);

}  // namespace platform::cf
