// On-demand download: answers one fetch request with the whole file from
// the partition's server, in blocks of 4096 bytes.
//
// Thread-safety: runs on the platform's worker thread that delivered the
// request and keeps it until the file is in; several downloads run at once,
// each with its own FTP session and buffer.
#pragma once

#include <functional>

#include "config/connection.h"
#include "platform/cldapi/cldapi.h"

// Transfers the file from the request's optional offset on (the server is
// asked to start there, REST), each block at its running offset. The
// request ends with STATUS_UNSUCCESSFUL when the server cannot be reached,
// the file cannot be opened, a read fails part-way or the server's file is
// shorter or longer than the placeholder (it is another file than the
// placeholder stands for: the platform must not take part of it for the
// whole); with STATUS_CANCELLED when the platform refuses a block. A whole
// file counts one download and redraws the active status. Never throws.
void DownloadFile(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                  const Tarnwell_Connection& connection);

// Fails the request for its required range with the status
// (STATUS_UNSUCCESSFUL or STATUS_CANCELLED); the platform's answer is
// ignored.
void FailTransfer(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                  NTSTATUS status);

// Tests only: called with the offset and length of every data block just
// before it is handed to the platform. Set it while no download runs; an
// empty function removes it.
void SetBlockObserverForTests(std::function<void(LONGLONG offset, LONGLONG length)> observer);
