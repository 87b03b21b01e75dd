// A connection of the process-wide table for an FTP test server on
// loopback (login "user", password "pass", UTF-8 names).
#pragma once

#include <cstdint>
#include <string>

#include "config/connection.h"
#include "loopback_partition.h"

inline Tarnwell_Connection& AddFtpConnection(const std::u16string& name, const std::string& local,
                                             std::uint16_t port,
                                             const std::u16string& login = u"user") {
  PartitionConfig config = nimbrel::test::LoopbackPartition(port, local, login);
  config.name = name;
  return ConnectionTable.at(createConnection(config));
}
