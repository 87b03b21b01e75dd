// A connection of the process-wide table for an FTP test server on
// loopback (login "user", password "pass", UTF-8 names).
#pragma once

#include <cstdint>
#include <string>

#include "config/connection.h"
#include "platform/win32/strings.h"

inline Tarnwell_Connection& AddFtpConnection(const std::u16string& name, const std::string& local,
                                             std::uint16_t port,
                                             const std::u16string& login = u"user") {
  PartitionConfig config;
  config.name = name;
  config.transport = kTransportFtp;
  config.localPath = platform::Utf8ToWide(local);
  config.url = u"127.0.0.1";
  config.port = port;
  config.login = login;
  config.password = u"pass";
  config.encoding = 65001;
  return ConnectionTable.at(createConnection(config));
}
