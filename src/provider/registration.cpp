/*
 * Registers a connection's local folder as a Windows storage provider sync root, removes that
 * registration, and adds a folder to the Windows Search system index. Registration and
 * unregistration both build the sync root id through MakeSyncRootId from the provider id, the
 * provider account and the calling user's SID, so unregistering matches only under the same user
 * and ids. The register, unregister and indexing functions catch their own failures and print one
 * line with the HRESULT instead of throwing.
 */
#include "provider/registration.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "platform/search/search_manager.h"
#include "platform/storage/async.h"
#include "platform/storage/buffer.h"
#include "platform/storage/sync_root_manager.h"
#include "platform/storage/uri.h"
#include "platform/win32/module.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
#include "platform/win32/strings.h"
#include "remote/path_mapping.h"

namespace {

using namespace winrt::Windows::Storage::Provider;
using winrt::Windows::Foundation::Uri;
using winrt::Windows::Security::Cryptography::BinaryStringEncoding;
using winrt::Windows::Security::Cryptography::CryptographicBuffer;
using winrt::Windows::Storage::StorageFolder;

constexpr DWORD kModulePathChars = 500;
// Read at each registration, so tests can shorten the pause through SetRegistrationPauseForTests
// without any locking.
std::atomic<int> gPauseMilliseconds{1000};

std::string Narrow(const std::u16string& text) { return platform::WideToUtf8(text); }

// Frees memory from LocalAlloc at the end of a scope.
struct LocalMemory {
  void* memory = nullptr;
  ~LocalMemory() { LocalFree(memory); }
};

}  // namespace

void SetRegistrationPauseForTests(int milliseconds) { gPauseMilliseconds = milliseconds; }

std::u16string MakeSyncRootId(const std::u16string& providerId,
                              const std::u16string& providerAccount) {
  // The effective token is the thread's impersonation token when it has one and the process token
  // otherwise, so the SID is that of the user the thread acts for.
  const HANDLE token = GetCurrentThreadEffectiveToken();
  DWORD needed = 0;
  // The first call only asks for the size: it is expected to fail with ERROR_INSUFFICIENT_BUFFER
  // and set needed, and any other failure means the user cannot be read.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &needed) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    throw platform::HResultError(E_FAIL, "GetTokenInformation failed");
  }
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
    throw platform::HResultError(E_FAIL, "GetTokenInformation failed");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sidText)) throw std::bad_alloc();
  // Frees the LocalAlloc'd SID text when the function returns, after it has been copied into the
  // id.
  LocalMemory release{sidText};
  return providerId + u"!" + std::u16string(sidText) + u"!" + providerAccount;
}

void RegisterSyncRoot(const Tarnwell_Connection& connection) {
  try {
    const PartitionConfig& config = connection.config;
    StorageProviderSyncRootInfo info;
    info.Id(MakeSyncRootId(connection.providerId, connection.providerAccount));

    // The folder lookup runs on the thread pool; this thread waits for it
    // and its error is raised here.
    const std::u16string folderPath = config.localPath;
    info.Path(platform::async::RunOnThreadPool([folderPath] {
                return StorageFolder::GetFolderFromPathAsync(folderPath).get();
              }).get());

    info.DisplayNameResource(PartitionDisplayName(config.name));
    WCHAR executable[kModulePathChars] = {};
    const DWORD length = GetModuleFileNameW(nullptr, executable, kModulePathChars);
    // The icon is the first icon resource of this executable ("<path>,0"); when GetModuleFileNameW
    // fills the whole buffer the path may be truncated, so it is dropped and only ",0" remains.
    info.IconResource(std::u16string(executable, length < kModulePathChars ? length : 0) + u",0");
    info.HydrationPolicy(StorageProviderHydrationPolicy::Full);
    info.HydrationPolicyModifier(StorageProviderHydrationPolicyModifier::None);
    info.PopulationPolicy(StorageProviderPopulationPolicy::AlwaysFull);
    info.InSyncPolicy(StorageProviderInSyncPolicy::FileCreationTime |
                      StorageProviderInSyncPolicy::DirectoryCreationTime);
    info.Version(u"1.0.0");
    info.ShowSiblingsAsGroup(false);
    info.HardlinkPolicy(StorageProviderHardlinkPolicy::None);
    info.RecycleBinUri(Uri(platform::storage::RecycleBinUriBase() + u"/recyclebin"));
    // The context blob is "/->" followed by the local folder, encoded as UTF-8 bytes.
    info.Context(CryptographicBuffer::ConvertStringToBinary(u"/->" + config.localPath,
                                                            BinaryStringEncoding::Utf8));

    auto definitions = info.StorageProviderItemPropertyDefinitions();
    // Property ids start at 1 and follow the field order: with three fields the ids are 1, 2 and
    // 3.
    std::int32_t id = 0;
    for (const auto& [key, field] : config.naming.fields) {
      StorageProviderItemPropertyDefinition definition;
      definition.Id(++id);
      definition.DisplayNameResource(field.display);
      definitions.Append(definition);
    }

    StorageProviderSyncRootManager::Register(info);
    // Reached only when Register returned without throwing, so a failed registration is not
    // followed by the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(gPauseMilliseconds.load()));
  } catch (...) {
    // Any exception, WinRT or standard, is turned into an HRESULT and printed as eight hex digits;
    // the caller never sees it.
    std::printf("Could not register the sync root, hr %08x\n",
                static_cast<unsigned>(platform::HResultFromCurrentException()));
  }
}

void UnregisterSyncRoot(const Tarnwell_Connection& connection) {
  try {
    StorageProviderSyncRootManager::Unregister(
        MakeSyncRootId(connection.providerId, connection.providerAccount));
  } catch (...) {
    std::printf("Could not unregister the sync root, hr %08x\n",
                static_cast<unsigned>(platform::HResultFromCurrentException()));
  }
}

void AddFolderToSearchIndexer(const std::u16string& folder) {
  const std::u16string url = u"file:///" + folder;
  using platform::search::ComPtr;
  HRESULT hr = S_OK;
  try {
    ComPtr<ISearchManager> manager;
    ComPtr<ISearchCatalogManager> catalog;
    ComPtr<ISearchCrawlScopeManager> scope;
    // Each step runs only when every earlier one succeeded, so hr ends as the first failure, or
    // S_OK after SaveAll.
    hr = CoCreateInstance(CLSID_CSearchManager, nullptr, CLSCTX_SERVER, IID_ISearchManager,
                          manager.put_void());
    if (SUCCEEDED(hr)) hr = manager->GetCatalog(u"SystemIndex", catalog.put());
    if (SUCCEEDED(hr)) hr = catalog->GetCrawlScopeManager(scope.put());
    // TRUE makes this an inclusion rule; SaveAll then commits the changed crawl scope.
    if (SUCCEEDED(hr)) hr = scope->AddDefaultScopeRule(url.c_str(), TRUE, FF_INDEXCOMPLEXURLS);
    if (SUCCEEDED(hr)) hr = scope->SaveAll();
  } catch (...) {
    hr = platform::HResultFromCurrentException();
  }
  if (SUCCEEDED(hr)) {
    std::printf("Succesfully called AddFolderToSearchIndexer on \"%s\"\n", Narrow(url).c_str());
  } else {
    std::printf("Failed on call to AddFolderToSearchIndexer for \"%s\" with %08x\n",
                Narrow(url).c_str(), static_cast<unsigned>(hr));
  }
}
