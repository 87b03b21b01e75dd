// Naming files read from a "Naming" folder beside a fake executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftp_fixture.h"
#include "naming/naming.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace {

namespace fs = std::filesystem;

// Converts the tests' UTF-8 text into the char16_t strings that NamingRules stores, so expected
// paths and codes can be compared directly.
std::u16string W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

// A complete naming file; parts are replaced per case.
struct NamingText {
  // The second group delimiter is two spaces, which shows that a multi-character delimiter is kept
  // intact. Every default is valid, so each test can change one part at a time.
  std::string delims = R"({"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_", "  "], "FIELD_ZONES": ["z1"]})";
  // TYPE gives VALUES as a list of triples. PART gives VALUES as an object whose member name x is
  // not used as the code: the code comes from the triple's first element.
  std::string metadata =
      R"({"TYPE": {"DESC": "Document type", "GROUP_NUM": 1, "FIELD_NUM": 1, "ZONE_TYPE": 3, "ZONE_NUM": -2,
                   "VALUES": [["AB", "Alpha", "a.ico"], ["CD", "Gamma", "c.ico"]]},
          "PART": {"GROUP_NUM": -1, "FIELD_NUM": -1, "VALUES": {"x": ["01", "One", ""]}}})";
  std::string showEmptyIcon = "1";
  std::string defaultIcon = R"("default.ico")";
  std::string display = R"(["Part", "Type"])";
  // Joins the parts in a fixed order, DELIMS, METADATA, SHOW_EMPTY_ICON, DEFAULT_ICON, DISPLAY,
  // without adding any quoting. Each part must therefore already be JSON text, which is how cases
  // can swap in null or [] directly.
  std::string Render() const {
    return "{\"DELIMS\": " + delims + ", \"METADATA\": " + metadata + ", \"SHOW_EMPTY_ICON\": " +
           showEmptyIcon + ", \"DEFAULT_ICON\": " + defaultIcon + ", \"DISPLAY\": " + display + "}";
  }
};

// The fixture points the executable-path override at dir_/app/nimbrel, so a relative NAMING value
// is looked up in dir_/app/Naming, the folder that Naming() returns.
class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app" / "Naming");
    platform::SetExecutablePathOverride(W((dir_ / "app" / "nimbrel").string()));
  }
  // Empties the override after each test, because it is held by the platform layer rather than by
  // the fixture.
  void TearDown() override { platform::SetExecutablePathOverride(u""); }
  fs::path Naming() const { return dir_ / "app" / "Naming"; }
  // Parent folders are made first so that nested names such as sub/deep.json work. Binary mode
  // writes the text byte for byte, with no newline translation.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Loads with NAMING set to the given JSON value (as it stands in the
  // configuration file).
  bool Load(const std::string& namingJson, NamingRules& rules) {
    std::string error;
    // Wraps the value in a configuration object and reads NAMING back out of it, so
    // loadNamingRules receives the node a configuration reader would pass. The wrapper must parse
    // cleanly, which leaves the naming file alone to decide the result.
    JsonHandle config = parseText("{\"NAMING\": " + namingJson + "}", error);
    EXPECT_EQ(error, "");
    return loadNamingRules(member(config, "NAMING"), rules);
  }
  nimbrel::test::TempDir temp_{"nimbrel-naming-test"};
  const fs::path dir_{temp_.path()};
};

TEST_F(NamingTest, ReadsACompleteFile) {
  Write(Naming() / "doc.json", NamingText().Render());
  NamingRules rules;
  ASSERT_TRUE(Load(R"("doc.json")", rules));
  EXPECT_TRUE(rules.loaded);
  EXPECT_TRUE(rules.showEmptyIcon);
  EXPECT_EQ(rules.defaultIcon, u"default.ico");
  EXPECT_EQ(rules.fieldDelims, std::vector<std::u16string>{u"-"});
  EXPECT_EQ(rules.groupDelims, (std::vector<std::u16string>{u"_", u"  "}));
  EXPECT_EQ(rules.fieldZones, std::vector<std::u16string>{u"z1"});
  EXPECT_EQ(rules.filePath, W((Naming() / "doc.json").string()));
  // Exactly the two METADATA members become fields.
  ASSERT_EQ(rules.fields.size(), 2u);

  // Key order: PART before TYPE, so DISPLAY's labels go PART, TYPE.
  const MetadataField& part = rules.fields.at(u"PART");
  EXPECT_EQ(part.key, u"PART");
  EXPECT_EQ(part.display, u"Part");
  EXPECT_EQ(part.groupNum, -1);
  EXPECT_EQ(part.fieldNum, -1);
  EXPECT_EQ(part.desc, u"");
  ASSERT_EQ(part.values.size(), 1u);  // VALUES as an object: member names ignored
  EXPECT_EQ(part.values.at(u"01").label, u"One");

  const MetadataField& type = rules.fields.at(u"TYPE");
  EXPECT_EQ(type.display, u"Type");
  EXPECT_EQ(type.desc, u"Document type");
  EXPECT_EQ(type.groupNum, 1);
  EXPECT_EQ(type.fieldNum, 1);
  EXPECT_EQ(type.zoneType, 3);
  EXPECT_EQ(type.zoneNum, -2);
  ASSERT_EQ(type.values.size(), 2u);
  const NamingValue& ab = type.values.at(u"AB");
  EXPECT_EQ(ab.code, u"AB");
  EXPECT_EQ(ab.label, u"Alpha");
  EXPECT_EQ(ab.icon, u"a.ico");
  // found is set for values read from the file, not only for lookup results.
  EXPECT_TRUE(ab.found);
}

TEST_F(NamingTest, WhereTheFileIsLookedFor) {
  Write(Naming() / "sub" / "deep.json", NamingText().Render());
  Write(dir_ / "elsewhere" / "abs.json", NamingText().Render());
  Write(Naming() / "\xD0\xB8\xD0\xBC\xD1\x8F.json", NamingText().Render());
  const std::string absolute = (dir_ / "elsewhere" / "abs.json").string();
  struct Case {
    std::string naming;    // JSON value of NAMING
    std::string filePath;  // expected, empty for none
    bool loaded;
  };
  // Only a string NAMING yields a path; null, numbers, booleans and objects leave filePath empty.
  // A relative path is joined to the Naming folder with either separator, and an absolute one is
  // kept as it is. filePath is set even when the file is absent or unreadable, so the caller can
  // still name the file that failed.
  const std::vector<Case> cases = {
      {"null", "", false},
      {"12", "", false},
      {"true", "", false},
      {"{}", "", false},
      {R"("missing.json")", (Naming() / "missing.json").string(), false},
      {R"("sub\\deep.json")", (Naming() / "sub" / "deep.json").string(), true},
      {R"("sub/deep.json")", (Naming() / "sub" / "deep.json").string(), true},
      {"\"" + absolute + "\"", absolute, true},
      {"\"\xD0\xB8\xD0\xBC\xD1\x8F.json\"", (Naming() / "\xD0\xB8\xD0\xBC\xD1\x8F.json").string(), true},
      {R"("sub")", (Naming() / "sub").string(), false},  // a folder: exists, reads as empty
      {R"("sub/deep.json/x")", (Naming() / "sub" / "deep.json" / "x").string(), false},  // not a folder: absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.naming);
    NamingRules rules;
    EXPECT_EQ(Load(c.naming, rules), c.loaded);
    EXPECT_EQ(rules.loaded, c.loaded);
    EXPECT_EQ(rules.filePath, W(c.filePath));
  }
  // NAMING absent altogether.
  NamingRules rules;
  // A default JsonHandle stands for a member that is not there at all.
  EXPECT_FALSE(loadNamingRules(JsonHandle(), rules));
  EXPECT_EQ(rules.filePath, u"");
}

TEST_F(NamingTest, ExistenceTestErrorsAreThrown) {
  // A symbolic link loop cannot be resolved: an error other than absence,
  // which the configuration reader must be able to tell apart.
  fs::create_symlink("loop.json", Naming() / "loop.json");
  // Unlike absence, which only returns false, the link loop escapes from loadNamingRules as a
  // filesystem_error carrying the looping path.
  NamingRules rules;
  try {
    Load(R"("loop.json")", rules);
    // This line runs only if Load returns instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(e.path1(), Naming() / "loop.json");
  }
  // filePath was set before the existence test threw, so the failing path can still be reported.
  EXPECT_EQ(rules.filePath, W((Naming() / "loop.json").string()));
  EXPECT_FALSE(rules.loaded);

  // A dangling link is simply absent.
  fs::create_symlink("nowhere.json", Naming() / "dangling.json");
  NamingRules dangling;
  EXPECT_FALSE(Load(R"("dangling.json")", dangling));
}

// Each case breaks one member of an otherwise valid file. The cases fix the type rules:
// SHOW_EMPTY_ICON is a number, DEFAULT_ICON a string, DISPLAY an array, and DELIMS and METADATA
// objects. DELIMS has three array members, each field is an object, and each value is an array of
// exactly three elements. filePath must survive every rejection.
TEST_F(NamingTest, RejectedFiles) {
  struct Case {
    const char* name;
    NamingText text;
  };
  // Starts from the valid defaults and applies one change, so a case differs from a loadable file
  // in that part only.
  auto with = [](auto change) {
    NamingText t;
    change(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"SHOW_EMPTY_ICON true", with([](NamingText& t) { t.showEmptyIcon = "true"; })},
      {"SHOW_EMPTY_ICON string", with([](NamingText& t) { t.showEmptyIcon = R"("1")"; })},
      {"DEFAULT_ICON null", with([](NamingText& t) { t.defaultIcon = "null"; })},
      {"DEFAULT_ICON number", with([](NamingText& t) { t.defaultIcon = "5"; })},
      {"DISPLAY object", with([](NamingText& t) { t.display = "{}"; })},
      {"DELIMS array", with([](NamingText& t) { t.delims = "[]"; })},
      {"METADATA array", with([](NamingText& t) { t.metadata = "[]"; })},
      {"FIELD_DELIMS missing",
       with([](NamingText& t) { t.delims = R"({"GROUP_DELIMS": [], "FIELD_ZONES": []})"; })},
      {"GROUP_DELIMS string",
       with([](NamingText& t) { t.delims = R"({"FIELD_DELIMS": [], "GROUP_DELIMS": "_", "FIELD_ZONES": []})"; })},
      {"FIELD_ZONES object",
       with([](NamingText& t) { t.delims = R"({"FIELD_DELIMS": [], "GROUP_DELIMS": [], "FIELD_ZONES": {}})"; })},
      {"field not an object", with([](NamingText& t) { t.metadata = R"({"A": {}, "B": 5})"; })},
      {"value with two elements",
       with([](NamingText& t) { t.metadata = R"({"A": {"VALUES": [["AB", "Alpha"]]}})"; })},
      {"value with four elements",
       with([](NamingText& t) { t.metadata = R"({"A": {"VALUES": [["AB", "Alpha", "", ""]]}})"; })},
      {"value not an array", with([](NamingText& t) { t.metadata = R"({"A": {"VALUES": ["AB"]}})"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Naming() / "bad.json", c.text.Render());
    NamingRules rules;
    EXPECT_FALSE(Load(R"("bad.json")", rules));
    EXPECT_FALSE(rules.loaded);
    EXPECT_EQ(rules.filePath, W((Naming() / "bad.json").string()));
  }
  // Failures of the whole document: a root that is not an object, text cut off mid-member, and
  // three extra bytes placed before otherwise valid text.
  for (const std::string& text : {std::string("[]"), std::string("{\"DELIMS\": "), std::string("\xEF\xBB\xBF") +
                                                                                      NamingText().Render()}) {
    SCOPED_TRACE(text);
    Write(Naming() / "bad.json", text);
    NamingRules rules;
    EXPECT_FALSE(Load(R"("bad.json")", rules));
  }
}

TEST_F(NamingTest, PartialStateAfterAFailure) {
  // Fields read before a failing METADATA member stay, with their member
  // names as display (DISPLAY is not applied); icons and delimiters stay.
  NamingText text;
  // B and A are read and kept. Reading stops at C, which is not an object, so D is never added and
  // only two fields remain.
  text.metadata = R"({"B": {"FIELD_NUM": 1}, "A": {"FIELD_NUM": 2}, "C": [], "D": {}})";
  Write(Naming() / "partial.json", text.Render());
  NamingRules rules;
  EXPECT_FALSE(Load(R"("partial.json")", rules));
  EXPECT_FALSE(rules.loaded);
  EXPECT_EQ(rules.defaultIcon, u"default.ico");
  EXPECT_TRUE(rules.showEmptyIcon);
  EXPECT_EQ(rules.fieldDelims.size(), 1u);
  ASSERT_EQ(rules.fields.size(), 2u);
  EXPECT_EQ(rules.fields.at(u"A").display, u"A");
  EXPECT_EQ(rules.fields.at(u"B").display, u"B");
  EXPECT_EQ(rules.fields.at(u"A").fieldNum, 2);

  // A bad DELIMS member leaves the icons set and the fields empty.
  text = NamingText();
  // FIELD_ZONES is missing, so DELIMS fails. fieldDelims stays empty although FIELD_DELIMS itself
  // was valid, which means delimiters are stored only once the whole DELIMS member passes.
  // METADATA is never reached, so no fields are added.
  text.delims = R"({"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_"]})";
  Write(Naming() / "partial.json", text.Render());
  NamingRules delims;
  EXPECT_FALSE(Load(R"("partial.json")", delims));
  EXPECT_EQ(delims.defaultIcon, u"default.ico");
  EXPECT_TRUE(delims.fieldDelims.empty());
  EXPECT_TRUE(delims.fields.empty());
}

TEST_F(NamingTest, ValuesOfTheTopLevelMembers) {
  struct Case {
    std::string showEmptyIcon;
    bool expected;
  };
  // The flag is not a comparison of the value with any threshold: 0.9 gives false while 1e-9 gives
  // true.
  for (const auto& c : std::vector<Case>{{"0", false}, {"-1", false}, {"0.9", false}, {"1", true},
                                         {"2.5", true}, {"99999999999", true}, {"1e-9", true}}) {
    SCOPED_TRACE(c.showEmptyIcon);
    NamingText text;
    text.showEmptyIcon = c.showEmptyIcon;
    Write(Naming() / "n.json", text.Render());
    NamingRules rules;
    ASSERT_TRUE(Load(R"("n.json")", rules));
    EXPECT_EQ(rules.showEmptyIcon, c.expected);
  }

  // Delimiter elements: null gives "null", containers give empty texts,
  // numbers and booleans their text.
  NamingText text;
  text.delims = R"({"FIELD_DELIMS": [null, {}, [], 1.5, true, "\u002d"], "GROUP_DELIMS": [], "FIELD_ZONES": []})";
  Write(Naming() / "n.json", text.Render());
  NamingRules rules;
  ASSERT_TRUE(Load(R"("n.json")", rules));
  // String elements are taken as written: the JSON escape keeps its six characters rather than
  // becoming a hyphen.
  EXPECT_EQ(rules.fieldDelims,
            (std::vector<std::u16string>{u"null", u"", u"", u"1.5", u"true", u"\\u002d"}));
  EXPECT_TRUE(rules.groupDelims.empty());
}

// Fields are stored in key order, and DISPLAY's labels are handed out in that order. Keys beyond
// the labels keep their own name as display, and labels beyond the keys are ignored. Labels follow
// the same text rules as delimiters.
TEST_F(NamingTest, DisplayLabelsFollowKeyOrder) {
  struct Case {
    std::string metadata;
    std::string display;
    std::vector<std::pair<std::u16string, std::u16string>> keyToDisplay;
  };
  const std::vector<Case> cases = {
      {R"({"B": {}, "A": {}})", R"(["L1", "L2"])", {{u"A", u"L1"}, {u"B", u"L2"}}},
      {R"({"B": {}, "A": {}, "C": {}})", R"(["L1"])", {{u"A", u"L1"}, {u"B", u"B"}, {u"C", u"C"}}},
      {R"({"B": {}})", R"(["L1", "L2", "L3"])", {{u"B", u"L1"}}},
      // Ordinal order: upper case before lower case; the first of two equal
      // member names stays.
      {R"({"b": {"FIELD_NUM": 1}, "B": {}, "b": {"FIELD_NUM": 2}})", R"([null, {}])",
       {{u"B", u"null"}, {u"b", u""}}},
      {R"({"\u0444": {}, "\u0444x": {}})", R"([])", {{u"\\u0444", u"\\u0444"}, {u"\\u0444x", u"\\u0444x"}}},
      {"{\"\xD1\x8F\": {}, \"z\": {}}", R"(["last", "first"])", {{u"z", u"last"}, {u"я", u"first"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    NamingText text;
    text.metadata = c.metadata;
    text.display = c.display;
    Write(Naming() / "d.json", text.Render());
    NamingRules rules;
    ASSERT_TRUE(Load(R"("d.json")", rules));
    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const auto& [key, field] : rules.fields) got.emplace_back(key, field.display);
    EXPECT_EQ(got, c.keyToDisplay);
  }
  NamingText text;
  // The same duplicate rule applies without DISPLAY: the earlier b, with FIELD_NUM 1, is the one
  // kept.
  text.metadata = R"({"b": {"FIELD_NUM": 1}, "b": {"FIELD_NUM": 2}})";
  Write(Naming() / "d.json", text.Render());
  NamingRules rules;
  ASSERT_TRUE(Load(R"("d.json")", rules));
  EXPECT_EQ(rules.fields.at(u"b").fieldNum, 1);
}

TEST_F(NamingTest, ValueLookups) {
  NamingText text;
  // The second AB is dropped, codes are case-sensitive, and the non-string triple becomes code
  // "null", label "5" and an empty icon, following the same text rules as delimiters.
  text.metadata = R"({"F": {"VALUES": [["AB", "Alpha", "a.ico"], ["ab", "Lower", ""], ["AB", "Second", "s.ico"],
                                       [null, 5, {}], ["ZZ", "Alpha", "z.ico"], ["A", "Alpha", "first.ico"]]}})";
  Write(Naming() / "v.json", text.Render());
  NamingRules rules;
  ASSERT_TRUE(Load(R"("v.json")", rules));
  const MetadataField& f = rules.fields.at(u"F");
  // Six entries minus the duplicate AB leave five.
  ASSERT_EQ(f.values.size(), 5u);  // the second AB is dropped

  struct Case {
    std::u16string code;
    bool found;
    std::u16string label;
    std::u16string icon;
  };
  // Lookup by code needs an exact, case-sensitive match. A miss returns found false with empty
  // code, label and icon, and the empty code is never found.
  for (const auto& c : std::vector<Case>{{u"AB", true, u"Alpha", u"a.ico"},
                                         {u"ab", true, u"Lower", u""},
                                         {u"Ab", false, u"", u""},
                                         {u"null", true, u"5", u""},
                                         {u"", false, u"", u""}}) {
    SCOPED_TRACE(platform::WideToUtf8(c.code));
    NamingValue v = findValueByCode(f, c.code);
    EXPECT_EQ(v.found, c.found);
    EXPECT_EQ(v.code, c.found ? c.code : u"");
    EXPECT_EQ(v.label, c.label);
    EXPECT_EQ(v.icon, c.icon);
  }
  // By label: the first in code order ("A" < "AB" < "ZZ").
  EXPECT_EQ(findValueByLabel(f, u"Alpha").code, u"A");
  EXPECT_EQ(findValueByLabel(f, u"Alpha").icon, u"first.ico");
  EXPECT_FALSE(findValueByLabel(f, u"Second").found);  // its entry was dropped
  EXPECT_FALSE(findValueByLabel(f, u"alpha").found);
  // The entry built from null and 5 can be reached through its label text "5".
  EXPECT_EQ(findValueByLabel(f, u"5").code, u"null");
}

// readMetadataField on its own: DESC takes the text of any element, so null gives "null". The
// numeric members accept only JSON numbers, so "2" and true give 0 and 3.9 gives 3. A VALUES that
// is neither array nor object leaves no values, and the field still succeeds.
TEST(NamingRead, FieldsAndValuesFromNodes) {
  std::string error;
  JsonHandle node = parseText(R"({"DESC": null, "GROUP_NUM": "2", "FIELD_NUM": 3.9, "ZONE_TYPE": true,
                                  "ZONE_NUM": -7, "VALUES": "scalar"})",
                              error);
  MetadataField field;
  ASSERT_TRUE(readMetadataField(u"K", node, field));
  EXPECT_EQ(field.key, u"K");
  EXPECT_EQ(field.display, u"K");
  EXPECT_EQ(field.desc, u"null");
  EXPECT_EQ(field.groupNum, 0);  // only numbers count
  EXPECT_EQ(field.fieldNum, 3);
  EXPECT_EQ(field.zoneType, 0);
  EXPECT_EQ(field.zoneNum, -7);
  EXPECT_TRUE(field.values.empty());

  MetadataField notObject;
  // A node that is not an object fails, but key and display have already been set to the given
  // key.
  EXPECT_FALSE(readMetadataField(u"K", parseText("[[]]", error), notObject));
  EXPECT_EQ(notObject.key, u"K");
  EXPECT_EQ(notObject.display, u"K");

  struct Case {
    std::string json;
    bool ok;
  };
  // A value must be an array of exactly three elements; an object with three members fails. found
  // mirrors the return value each time.
  for (const auto& c : std::vector<Case>{{R"([["a", "b", "c"]])", true}, {R"([["a", "b"]])", false},
                                         {R"([["a", "b", "c", "d"]])", false}, {R"([{"a": 1, "b": 2, "c": 3}])", false},
                                         {R"([[]])", false}}) {
    SCOPED_TRACE(c.json);
    NamingValue value;
    EXPECT_EQ(readNamingValue(element(parseText(c.json, error), 0), value), c.ok);
    EXPECT_EQ(value.found, c.ok);
  }
  NamingValue value;
  // An empty handle is rejected as well.
  EXPECT_FALSE(readNamingValue(JsonHandle(), value));
}

}  // namespace
