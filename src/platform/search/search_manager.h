// The search index's crawl scope: the search manager, its one catalog
// "SystemIndex", the catalog's crawl-scope manager and its default scope
// rules, reached through a CoCreateInstance-shaped entry as Windows Search is.
//
// Linux desktops have no common search service to hand the rules to; the
// layer keeps them under the platform state folder, in
// <PlatformStateFolder()>/search/scope-rules: UTF-8 text, one rule per line,
// "<0|1 included>\t<decimal follow flags>\t<url>". One URL has one rule: a rule
// added again for the same URL replaces the earlier one in its place. Lines
// that do not parse are kept as they are. Rules added with
// AddDefaultScopeRule take effect (are written) only with SaveAll, which
// merges them into the file under an exclusive flock and replaces the file
// atomically (temporary file + rename), as a second process may save too.
//
// The objects are COM-style: every object handed out carries one reference
// for the receiver, who gives it back with Release(); the last Release frees
// the object. ComPtr below does that at the end of a scope.
// Thread-safety: AddRef/Release from any thread; a crawl-scope manager's
// pending rules are guarded by its own lock, so any thread may add and save.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/types.h"

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Follow flags of a scope rule.
constexpr DWORD FF_INDEXCOMPLEXURLS = 0x1;
constexpr DWORD FF_SUPPRESSINDEXING = 0x2;

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

// CSearchManager {7D096C5F-AC08-4F1F-BEB7-5C22C517CE39}
inline constexpr GUID CLSID_CSearchManager = {
    0x7D096C5F, 0xAC08, 0x4F1F, {0xBE, 0xB7, 0x5C, 0x22, 0xC5, 0x17, 0xCE, 0x39}};
// ISearchManager {AB310581-AC80-11D1-8DF3-00C04FB6EF69}
inline constexpr GUID IID_ISearchManager = {
    0xAB310581, 0xAC80, 0x11D1, {0x8D, 0xF3, 0x00, 0xC0, 0x4F, 0xB6, 0xEF, 0x69}};

class ComObject {
 public:
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class ISearchCrawlScopeManager : public ComObject {
 public:
  // Adds a rule to be saved: the URL (with its scheme, e.g. "file:///..."),
  // included or excluded, and follow flags (FF_*). E_POINTER for a null URL;
  // E_INVALIDARG for an empty URL, one without a scheme, one with control
  // characters (a line feed would split the file's line), or unknown flags.
  HRESULT AddDefaultScopeRule(LPCWSTR url, BOOL include, DWORD followFlags);
  // Writes the added rules to the state folder; the errno-mapped HRESULT
  // when the file cannot be written (the added rules stay pending then).
  HRESULT SaveAll();

 private:
  struct Rule {
    std::string url;  // UTF-8
    bool include;
    DWORD followFlags;
  };
  std::mutex mutex_;
  std::vector<Rule> pending_;
};

class ISearchCatalogManager : public ComObject {
 public:
  // A new crawl-scope manager of this catalog. E_POINTER for a null out.
  HRESULT GetCrawlScopeManager(ISearchCrawlScopeManager** out);
};

class ISearchManager : public ComObject {
 public:
  // The catalog "SystemIndex" (compared without regard to ASCII case), the
  // only one there is. HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for any other
  // name; E_POINTER for a null name or out.
  HRESULT GetCatalog(LPCWSTR catalog, ISearchCatalogManager** out);
};

// Creates the search manager: clsid CLSID_CSearchManager, iid
// IID_ISearchManager, no outer object, a context that includes an in-process
// or local server. Otherwise: E_POINTER (null out), CLASS_E_NOAGGREGATION
// (an outer object), REGDB_E_CLASSNOTREG (another class or no usable
// context), E_NOINTERFACE (another interface); *out is null then.
HRESULT CoCreateInstance(const GUID& clsid, void* outer, DWORD context, const GUID& iid, void** out);

namespace platform::search {

struct ScopeRule {
  std::string url;  // UTF-8
  bool include = true;
  DWORD followFlags = 0;

  bool operator==(const ScopeRule&) const = default;
};

// The saved rules, in file order; lines that do not parse are left out.
std::vector<ScopeRule> LoadScopeRules();

// Holds one reference of a COM-style object and releases it at scope end.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The address to receive a new reference; releases the one held.
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

}  // namespace platform::search
