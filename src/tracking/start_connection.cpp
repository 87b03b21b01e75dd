#include "tracking/start_connection.h"

#include "provider/populate.h"

void StartConnection(Tarnwell_Connection& connection) {
  connection.watcher = DirectoryWatcher{};
  connection.stopRequested = false;
  const PartitionConfig& config = connection.config;
  if (config.transport == kTransportFtp && config.applied == kAppliedFolders) {
    PopulatePlaceholders(u"/", config.localPath, connection);
  }
}
