// Upload of one local file to its partition's server.
//
// Thread-safety: runs on its caller's thread (the command channel's, the
// user-interface thread) with an FTP session of its own, blocking until the
// transfer ends; it may run beside the connection's watcher and the
// platform's callbacks. Notifications go through ShowBalloon, WriteLog and
// ShowActiveStatus, which any thread may call.
#pragma once

#include <string>

#include "config/connection.h"

// Stores the file at localPath (a file below config.localPath) at its server
// path, creating its parent folder on the server first (one level only; the
// result is ignored). The file is sent under a temporary name in the same
// server folder (".NAME.nimbrel-upload") and renamed over its target once
// the server has confirmed the transfer, so a transfer that breaks off
// leaves the server's earlier copy in place; the temporary file is deleted
// when it is not renamed. A server that refuses the rename (no RNFR/RNTO,
// or no overwrite by rename) gets the file stored under its own name
// directly from then on, which the log says once. On success the file becomes an in-sync placeholder
// whose identity is the server path in wire form, unless its content changed
// while it was sent (then it stays not in sync and the outcome is the
// failure's), "Файл NAME успешно
// загружен на сервер." goes to the log and a balloon, uploadCount grows by
// one and the active status is redrawn. A failed transfer gives "Ошибка
// загрузки файла NAME." and redraws the status; no session at all gives
// "Ошибка загрузки файла NAME. Не удалось устпновить соединение с сервером."
// and touches neither the counter nor the status. NAME is the last element
// of localPath. An item that RefuseItemOutsidePartition refuses is not sent
// and the status is redrawn. Never throws.
void UploadFile(const Tarnwell_Connection& connection, std::u16string localPath);

// Whether the item at localPath must stay here because it is a symbolic link
// or its real path (every link resolved) does not lie below the real path of
// the partition folder. Then "Ошибка загрузки файла NAME." goes to the log
// and a balloon, and the log's next line says why in English. Never throws.
bool RefuseItemOutsidePartition(const Tarnwell_Connection& connection, const std::u16string& localPath);
