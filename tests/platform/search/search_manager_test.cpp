/*
 * Tests the crawl-scope rule store reached through CoCreateInstance, GetCatalog and
 * GetCrawlScopeManager. Each test adds default scope rules, calls SaveAll, then checks both
 * LoadScopeRules and the raw bytes of the scope-rules file under the state folder. Each line of
 * that file is two numeric fields and a URL, separated by tabs. The cases cover replacing a rule
 * per URL, keeping lines that do not parse, concurrent saves from forked processes, and arguments
 * the objects refuse.
 */
#include <gtest/gtest.h>

#include "ftp_fixture.h"
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <fstream>
#include <sstream>

#include "platform/search/search_manager.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "test_util.h"

using platform::search::ComPtr;
using platform::search::LoadScopeRules;
using platform::search::ScopeRule;

namespace {

class SearchScopeTest : public ::testing::Test {
 protected:
  // Points the state folder into this test's temporary directory, so the rules file starts absent
  // and FileText reads the same path the code writes.
  void SetUp() override { platform::SetPlatformStateFolder(temp_ / "state"); }
  // Clears the folder so nothing outside this fixture keeps pointing at its temporary directory.
  void TearDown() override { platform::SetPlatformStateFolder(""); }

  // The system's steps: manager, catalog, crawl-scope manager.
  static void OpenScope(ComPtr<ISearchCrawlScopeManager>& scope) {
    ComPtr<ISearchManager> manager;
    ASSERT_EQ(CoCreateInstance(CLSID_CSearchManager, nullptr, CLSCTX_SERVER, IID_ISearchManager,
                               manager.put_void()),
              S_OK);
    ComPtr<ISearchCatalogManager> catalog;
    ASSERT_EQ(manager->GetCatalog(u"SystemIndex", catalog.put()), S_OK);
    ASSERT_EQ(catalog->GetCrawlScopeManager(scope.put()), S_OK);
  }

  // Reads in binary so tabs, newlines and the UTF-8 Cyrillic URL are compared byte for byte.
  std::string FileText() const {
    std::ifstream in(temp_.path() + "/state/search/scope-rules", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  nimbrel::test::TempDir temp_{"nimbrel-search"};
};

// The first session saves two rules. The second re-adds one unchanged, changes the other and adds
// a third. The result is three rules, with no duplicates and the changed rule still in second
// place.
TEST_F(SearchScopeTest, RulesAreSavedOncePerUrl) {
  {
    ComPtr<ISearchCrawlScopeManager> scope;
    OpenScope(scope);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:///D:\\Mirror", TRUE, FF_INDEXCOMPLEXURLS), S_OK);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:////var/tmp/Зеркало", TRUE, FF_INDEXCOMPLEXURLS), S_OK);
    // Added rules stay pending in memory until SaveAll writes them.
    EXPECT_TRUE(LoadScopeRules().empty()) << "nothing is written before SaveAll";
    ASSERT_EQ(scope->SaveAll(), S_OK);
  }
  {
    // Every Start adds the same rule again; one changed rule replaces the old in place.
    ComPtr<ISearchCrawlScopeManager> scope;
    OpenScope(scope);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:///D:\\Mirror", TRUE, FF_INDEXCOMPLEXURLS), S_OK);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:///D:\\Mirror", TRUE, FF_INDEXCOMPLEXURLS), S_OK);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:////var/tmp/Зеркало", FALSE, 0), S_OK);
    ASSERT_EQ(scope->AddDefaultScopeRule(u"file:///E:\\Other", TRUE, FF_INDEXCOMPLEXURLS), S_OK);
    ASSERT_EQ(scope->SaveAll(), S_OK);
    // A second SaveAll with nothing pending must leave the file exactly as the first one wrote it.
    ASSERT_EQ(scope->SaveAll(), S_OK);  // nothing pending: no change
  }
  EXPECT_EQ(LoadScopeRules(), (std::vector<ScopeRule>{{"file:///D:\\Mirror", true, 1},
                                                      {"file:////var/tmp/Зеркало", false, 0},
                                                      {"file:///E:\\Other", true, 1}}));
  // TRUE is written as 1, and FF_INDEXCOMPLEXURLS is written as 1.
  EXPECT_EQ(FileText(),
            "1\t1\tfile:///D:\\Mirror\n0\t0\tfile:////var/tmp/Зеркало\n1\t1\tfile:///E:\\Other\n");
}

// The file holds a line with no tabs, a first field of 2, a non-numeric second field, two
// identical valid lines and a line with an empty URL. Only the two valid lines load.
TEST_F(SearchScopeTest, LinesThatDoNotParseAreKept) {
  std::filesystem::create_directories(temp_.path() + "/state/search");
  std::ofstream(temp_.path() + "/state/search/scope-rules", std::ios::binary)
      << "garbage\n2\t1\tfile:///x\n1\tz\tfile:///y\n1\t1\tfile:///kept\n1\t1\tfile:///kept\n1\t1\t\n";
  EXPECT_EQ(LoadScopeRules(), (std::vector<ScopeRule>{{"file:///kept", true, 1}, {"file:///kept", true, 1}}));

  ComPtr<ISearchCrawlScopeManager> scope;
  OpenScope(scope);
  ASSERT_EQ(scope->AddDefaultScopeRule(u"file:///kept", FALSE, 0), S_OK);
  ASSERT_EQ(scope->SaveAll(), S_OK);
  // Saving "kept" replaces its first line in place and drops the duplicate. Every unparsed line is
  // written back unchanged and in its old position.
  EXPECT_EQ(FileText(), "garbage\n2\t1\tfile:///x\n1\tz\tfile:///y\n0\t0\tfile:///kept\n1\t1\t\n");
}

TEST_F(SearchScopeTest, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kChildren = 4;
  std::list<nimbrel::test::Forked> children;
  for (int i = 0; i < kChildren; ++i) {
    children.emplace_back([&, i](int, int) {
      bool ok = true;
      for (int j = 0; j < 10 && ok; ++j) {
        ComPtr<ISearchCrawlScopeManager> scope;
        OpenScope(scope);
        std::u16string url = u"file:///p" + std::u16string(1, char16_t(u'0' + i)) +
                             u"/" + std::u16string(1, char16_t(u'0' + j));
        ok = scope->AddDefaultScopeRule(url.c_str(), TRUE, FF_INDEXCOMPLEXURLS) == S_OK &&
             scope->SaveAll() == S_OK;
      }
      // The child's return value becomes its exit status, which the parent checks with WIFEXITED
      // and WEXITSTATUS.
      return ok ? 0 : 1;
    });
  }
  for (nimbrel::test::Forked& child : children) {
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(LoadScopeRules().size(), static_cast<std::size_t>(kChildren * 10));
}

TEST_F(SearchScopeTest, RefusesWhatItDoesNotServe) {
  const GUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  int outer = 0;
  // The output starts non-null, so each later nullptr check shows that a failed create clears it.
  void* out = reinterpret_cast<void*>(1);
  struct CreateCase {
    const char* what;
    GUID clsid;
    void* outer;
    DWORD context;
    GUID iid;
    HRESULT expected;
  };
  const CreateCase creates[] = {
      {"other class", other, nullptr, CLSCTX_SERVER, IID_ISearchManager, REGDB_E_CLASSNOTREG},
      {"remote only", CLSID_CSearchManager, nullptr, CLSCTX_REMOTE_SERVER, IID_ISearchManager,
       REGDB_E_CLASSNOTREG},
      {"other interface", CLSID_CSearchManager, nullptr, CLSCTX_SERVER, other, E_NOINTERFACE},
      {"outer object", CLSID_CSearchManager, &outer, CLSCTX_SERVER, IID_ISearchManager,
       CLASS_E_NOAGGREGATION},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(CoCreateInstance(CLSID_CSearchManager, nullptr, CLSCTX_SERVER, IID_ISearchManager, nullptr),
            E_POINTER);

  ComPtr<ISearchManager> manager;
  // An in-process context is accepted, while a remote-only context is refused.
  ASSERT_EQ(CoCreateInstance(CLSID_CSearchManager, nullptr, CLSCTX_INPROC_SERVER, IID_ISearchManager,
                             manager.put_void()),
            S_OK);
  ComPtr<ISearchCatalogManager> catalog;
  // The catalog name must match "SystemIndex" in full: a longer name fails, but a name differing
  // only in case succeeds.
  EXPECT_EQ(manager->GetCatalog(u"OtherIndex", catalog.put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_FALSE(catalog);
  EXPECT_EQ(manager->GetCatalog(u"SystemIndexX", catalog.put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(manager->GetCatalog(nullptr, catalog.put()), E_POINTER);
  EXPECT_EQ(manager->GetCatalog(u"systemindex", catalog.put()), S_OK);

  ComPtr<ISearchCrawlScopeManager> scope;
  ASSERT_EQ(catalog->GetCrawlScopeManager(scope.put()), S_OK);
  struct RuleCase {
    const char16_t* url;
    DWORD flags;
    HRESULT expected;
  };
  // A URL is refused when it is null, empty, has no scheme, has a scheme starting with a digit, or
  // contains a newline. A flag value of 0x100 is also refused.
  const RuleCase rules[] = {
      {nullptr, FF_INDEXCOMPLEXURLS, E_POINTER},
      {u"", FF_INDEXCOMPLEXURLS, E_INVALIDARG},
      {u"/no/scheme", FF_INDEXCOMPLEXURLS, E_INVALIDARG},
      {u"D:\\Mirror", FF_INDEXCOMPLEXURLS, S_OK},  // "D:" reads as a scheme, as in a URL
      {u"1x:/bad", FF_INDEXCOMPLEXURLS, E_INVALIDARG},
      {u"file:///a\nb", FF_INDEXCOMPLEXURLS, E_INVALIDARG},
      {u"file:///a", 0x100, E_INVALIDARG},
  };
  for (const auto& c : rules) {
    EXPECT_EQ(scope->AddDefaultScopeRule(c.url, TRUE, c.flags), c.expected);
  }
  ASSERT_EQ(scope->SaveAll(), S_OK);
  // Refused rules are never stored, so only the D:\Mirror rule is saved.
  EXPECT_EQ(LoadScopeRules(), (std::vector<ScopeRule>{{"D:\\Mirror", true, 1}}));
}

}  // namespace
