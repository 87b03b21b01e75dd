// The configuration file "nimbrel_cfg.json" beside the executable: the global
// flags and the partitions, each checked before it is accepted (known
// protocol, usable local folder, and for FTP a successful login right now).
//
// Thread-safety: loading runs once on the user-interface thread. The tables
// are immutable after static initialisation; the records are plain values,
// read-only once loaded, and may then be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "naming/naming.h"
#include "platform/wininet/wininet.h"

// Values of PartitionConfig::transport (the TransportKind table) and
// PartitionConfig::applied (the AppliedKind table).
constexpr std::int32_t kTransportFs = 0;
constexpr std::int32_t kTransportFtp = 1;
constexpr std::int32_t kTransportHttp = 2;
constexpr std::int32_t kTransportUnknown = 3;
constexpr std::int32_t kAppliedFolders = 0;
constexpr std::int32_t kAppliedOrvaneVault = 1;
constexpr std::int32_t kAppliedOpenCde = 2;
constexpr std::int32_t kAppliedUnknown = 3;

// Lower-case protocol name to its number. Built once at program start.
extern const std::map<std::u16string, std::int32_t> TransportKind;
extern const std::map<std::u16string, std::int32_t> AppliedKind;

// The FTP port used when the configuration names none.
constexpr std::int32_t kDefaultFtpPort = 21;
// CONNECTION.MAX_CONNECTIONS: the FTP connections a partition holds at once
// when the configuration names no number, and the largest number accepted.
// A server that allows fewer is met at its own limit, which the partition
// learns from its refusals (remote/connection_cap.h).
constexpr std::int32_t kDefaultMaxConnections = 8;
constexpr std::int32_t kMostMaxConnections = 64;
// CONNECTION.LISTING_CONNECTIONS: the connections one walk of the server
// tree lists folders with at once when the configuration names no number,
// and the largest number accepted.
constexpr std::int32_t kDefaultListingConnections = 8;
constexpr std::int32_t kMostListingConnections = 16;

// One partition's settings. `password` is a secret: it is never printed,
// logged or shown anywhere.
struct PartitionConfig {
  std::u16string name;
  std::int32_t transport = kTransportUnknown;
  std::int32_t applied = kAppliedUnknown;
  std::u16string version;
  std::u16string localPath;  // a Linux path; "\" counts as a separator
  std::u16string url;        // host name only
  std::u16string login;
  std::u16string password;
  std::int32_t encoding = 65001;  // code page of the names on the server
  // CONNECTION.PORT: the server's FTP port, used by the probe and by every
  // FTP connection of the partition. Older files lack it and get 21.
  std::int32_t port = kDefaultFtpPort;
  // CONNECTION.MAX_CONNECTIONS: at most this many FTP connections of the
  // partition at once (downloads, listing, renames, ...); more wait for a
  // free one. 1 to kMostMaxConnections; anything else gives the default.
  std::int32_t maxConnections = kDefaultMaxConnections;
  // CONNECTION.REUSE_CONNECTIONS: 1 keeps logged-in connections for the next
  // request (downloads, probes, renames, deletions); 0 opens a new one for
  // every request. Anything else gives 1.
  std::int32_t reuseConnections = 1;
  // CONNECTION.LISTING_CONNECTIONS: a walk of the server tree lists this
  // many folders at once, each on a connection of its own (within
  // maxConnections); 1 lists one folder after another. 1 to
  // kMostListingConnections; anything else gives the default.
  std::int32_t listingConnections = kDefaultListingConnections;
  // CONNECTION.TLS: 0 plain FTP, 1 explicit TLS required (AUTH TLS, the
  // server verified before the login, every data connection protected).
  std::int32_t tls = 0;
  // CONNECTION.CA_FILE: a PEM file of certificates trusted besides the
  // system store (with TLS 1).
  std::u16string caFile;
  // CONNECTION.FINGERPRINT: "sha256:" and hex, the one certificate the
  // server may show (with TLS 1; pins a self-signed certificate).
  std::u16string fingerprint;
  std::int32_t syncRead = 0;
  std::int32_t syncWrite = 0;
  std::int32_t number = -1;  // 1-based position in the PARTITIONS array
  NamingRules naming;
  std::vector<std::u16string> projectIds;
  std::vector<std::u16string> folderNames;
  std::vector<std::u16string> regexFolderNames;
  std::u16string partitionIcon;
  std::u16string sectionIcon;
};

// Programs whose reads of a file that is not local fail instead of
// downloading it: the desktops' content indexers and thumbnailers, and KDE's
// generic worker while it runs its thumbnail plugin (executable base names).
std::vector<std::string> DefaultNoDownloadPrograms();

struct AppSettings {
  bool autorun = false;
  bool log = false;
  bool trayIcon = false;
  // PARAMETERS.NO_DOWNLOAD_PROGRAMS when it is an array (its strings, in
  // order; an empty array blocks nothing), else the default list.
  std::vector<std::string> noDownloadPrograms = DefaultNoDownloadPrograms();
  // Accepted partitions by name (ordinal order of UTF-16 code units).
  std::map<std::u16string, PartitionConfig> partitions;
};

// The folder of the running executable (its path asked of the system with a
// 500-character buffer, last component removed, trailing separators trimmed).
// Empty when the path cannot be had in full: a truncated path would point
// every file of the system at a wrong folder.
std::u16string executableFolder();

// The program keeps its files in the user's folders: it runs from a system
// program folder ("/usr/bin") that holds no "nimbrel_cfg.json". Otherwise
// (a build tree, a folder of its own) they stay beside the executable.
bool usesUserFolders();

// The folder of "nimbrel_cfg.json", "Naming" and "ICO": the executable's
// folder, or $XDG_CONFIG_HOME/nimbrel (~/.config/nimbrel) when
// usesUserFolders. Empty when it cannot be named.
std::u16string settingsFolder();

// The folder of the logs: "Log" beside the executable, or
// $XDG_STATE_HOME/nimbrel/Log (~/.local/state/nimbrel/Log) when
// usesUserFolders. Empty when it cannot be named.
std::u16string logFolder();

// The settings folder followed by "nimbrel_cfg.json"; empty when the folder
// cannot be named.
std::u16string configurationPath();

// Writes the example configuration (one sample partition to fill in) at path, with its missing
// folders (mode 0700) and the empty folders "Naming" and "ICO" beside it.
// The file holds passwords once filled in: it is made readable by its owner
// only (0600). Never replaces anything already at path; false when nothing
// was written.
bool writeExampleConfiguration(const std::u16string& path);

// A partition that loading left out, with the diagnostic line that says why.
struct LeftOutPartition {
  std::int32_t number = -1;  // its position in PARTITIONS, from 1
  // "Partition N "NAME" is left out: REASON." (English; never the password).
  std::u16string line;
};

// Reads the configuration file into settings. Returns true when the file was
// read and PARAMETERS and PARTITIONS had the right kinds, even when no
// partition was accepted. Every partition left out (rejected, or a later one
// of a NAME already taken) gets one diagnostic line on standard error, also
// appended to *leftOut when given; the following partitions are still read.
// Probes every FTP partition's server and creates missing local folders.
bool loadConfiguration(const std::u16string& path, AppSettings& settings,
                       std::vector<LeftOutPartition>* leftOut = nullptr);

// Reads one PARTITIONS element into a fresh config; true when accepted.
// Never throws: every failure rejects the partition.
bool readPartition(const JsonHandle& element, std::int32_t number, PartitionConfig& config);

// The local folder exists as a directory, or nothing was there and it was
// created with its missing parents.
bool ensureLocalFolder(const PartitionConfig& config);

// An FTP login to config.url on config.port with the configured credentials
// succeeds now (passive mode). The connection is closed again.
bool probeServer(const PartitionConfig& config);

// Hands the partition's TLS settings to an Internet session handle
// (FtpSetTlsOptionsW) before its connections open; nothing to do for plain
// FTP. False when the layer refuses them (GetLastError says why).
bool applyTlsSettings(HINTERNET internet, const PartitionConfig& config);

// The path of an icon file: the settings folder + "ICO" + name (an
// absolute name replaces the folder). Empty when the name is empty, nothing
// exists there, or the existence test fails.
std::u16string resolveIconPath(const std::u16string& name);

// Lower-cases ASCII A-Z only; every other code unit is kept.
std::u16string asciiLower(std::u16string text);
