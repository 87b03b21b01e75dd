// Sync-root registration and search indexing of a connection's folder.
//
// None of these raises an error to its caller: each failure is reported by
// one diagnostic line on standard output, and the caller goes on.
//
// Thread-safety: RegisterSyncRoot and AddFolderToSearchIndexer run on the
// thread of the Start command; UnregisterSyncRoot on the thread that runs
// the stop-all routine. They share no state beyond the platform's
// registrations.
#pragma once

#include <string>

#include "config/connection.h"

// "<providerId>!<user SID>!<providerAccount>". Throws platform::HResultError
// (E_FAIL, "GetTokenInformation failed") when the user SID cannot be read,
// std::bad_alloc when it cannot be turned into text.
std::u16string MakeSyncRootId(const std::u16string& providerId,
                              const std::u16string& providerAccount);

// Registers the connection's folder as a sync root (full hydration, always
// full population, one property definition per metadata field in key
// order), then pauses 1000 ms. On failure: "Could not register the sync
// root, hr %08x".
void RegisterSyncRoot(const Tarnwell_Connection& connection);

// On failure: "Could not unregister the sync root, hr %08x".
void UnregisterSyncRoot(const Tarnwell_Connection& connection);

// Adds "file:///" + folder (as configured) to the search index's scope and
// reports the outcome in one line.
void AddFolderToSearchIndexer(const std::u16string& folder);

// Tests only: the pause after a successful registration (1000 ms unless set).
void SetRegistrationPauseForTests(int milliseconds);
