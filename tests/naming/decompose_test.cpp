// Splitting by delimiters and decomposing file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "naming/decompose.h"
#include "platform/win32/strings.h"

namespace {

using Pieces = std::vector<std::u16string>;

TEST(SplitByDelimiters, Table) {
  struct Case {
    const char* name;
    std::u16string text;
    Pieces delimiters;
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      {"no delimiters", u"a-b", {}, {u"a-b"}},
      {"no delimiters, empty text", u"", {}, {}},
      {"empty text", u"", {u"-"}, {}},
      {"simple", u"a-b-c", {u"-"}, {u"a", u"b", u"c"}},
      {"adjacent, leading and trailing delimiters dropped", u"--a---b--", {u"-"}, {u"a", u"b"}},
      {"only delimiters", u"----", {u"-"}, {}},
      {"first delimiter of the list wins", u"A_B-C", {u"-", u"_"}, {u"A_B", u"C"}},
      {"later delimiter once the first is used up", u"A_B-C_D", {u"-", u"_"}, {u"A_B", u"C", u"D"}},
      {"list order, not text order", u"a_b-c_d-e", {u"-", u"_"}, {u"a_b", u"c_d", u"e"}},
      {"multi-character delimiter", u"a--b-c", {u"--"}, {u"a", u"b-c"}},
      {"overlapping occurrences", u"a---b", {u"--"}, {u"a", u"-b"}},
      {"delimiter longer than text", u"ab", {u"abc"}, {u"ab"}},
      {"whole text is the delimiter", u"ab", {u"ab"}, {}},
      {"empty delimiter ignored", u"a-b", {u"", u"-"}, {u"a", u"b"}},
      {"only empty delimiters", u"a-b", {u""}, {u"a-b"}},
      {"case-sensitive", u"aXbxc", {u"x"}, {u"aXb", u"c"}},
      {"non-ASCII", u"док_файл", {u"_"}, {u"док", u"файл"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitByDelimiters(c.text, c.delimiters), c.pieces);
  }
}

TEST(SplitByDelimiters, LongTextWithManyDelimiters) {
  // Every delimiter but the last is absent: the walk must stay linear.
  std::u16string text;
  Pieces expected;
  for (int i = 0; i < 20000; ++i) {
    text += u"ab;";
    expected.push_back(u"ab");
  }
  Pieces delimiters(50, u"#");
  delimiters.push_back(u";");
  EXPECT_EQ(splitByDelimiters(text, delimiters), expected);
}

MetadataField Field(const std::u16string& key, const std::u16string& display, int groupNum, int fieldNum,
                    const std::vector<std::pair<std::u16string, std::u16string>>& codes) {
  MetadataField f;
  f.key = key;
  f.display = display;
  f.groupNum = groupNum;
  f.fieldNum = fieldNum;
  for (const auto& [code, label] : codes) f.values[code] = NamingValue{code, label, u"", true};
  return f;
}

NamingRules Rules(Pieces groupDelims, Pieces fieldDelims, std::vector<MetadataField> fields) {
  NamingRules rules;
  rules.loaded = true;
  rules.groupDelims = std::move(groupDelims);
  rules.fieldDelims = std::move(fieldDelims);
  for (auto& f : fields) rules.fields[f.key] = std::move(f);
  return rules;
}

struct DecomposeCase {
  const char* name;
  std::u16string fileName;
  DecompositionResult result;
};

void Check(const NamingRules& rules, const std::vector<DecomposeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decomposeFileName(rules, c.fileName), c.result);
  }
}

TEST(DecomposeFileName, PositionsAndCodes) {
  NamingRules rules = Rules({u"_"}, {u"-"},
                            {Field(u"P", u"P", 1, 1, {{u"AB", u"Alpha"}, {u"CD", u"Gamma"}}),
                             Field(u"Q", u"Q", -1, -1, {{u"01", u"One"}})});
  Check(rules, {
                   {"first and last", u"AB-X_Y-01.pdf", {{u"P", u"Alpha"}, {u"Q", u"One"}}},
                   {"only the last dot is cut", u"AB-X_Y-01.rev.pdf", {{u"P", u"Alpha"}}},
                   {"unknown code at P", u"ZZ-X_Y-01.pdf", {{u"Q", u"One"}}},
                   {"one field is first and last", u"AB.pdf", {{u"P", u"Alpha"}}},
                   {"single field known only to Q", u"01.pdf", {{u"Q", u"One"}}},
                   {"no extension", u"CD-X_01", {{u"P", u"Gamma"}, {u"Q", u"One"}}},
                   {"only an extension", u".pdf", {}},
                   {"only delimiters", u"_-__-.txt", {}},
                   {"codes are case-sensitive", u"ab-X_Y-01.pdf", {{u"Q", u"One"}}},
                   {"empty name", u"", {}},
                   {"dot at the end", u"AB.", {{u"P", u"Alpha"}}},
               });
}

TEST(DecomposeFileName, EmptyPiecesAndDelimiterOrder) {
  NamingRules rules = Rules({u"_"}, {u"-"},
                            {Field(u"F2", u"Second", 0, 2, {{u"X", u"Ex"}}),
                             Field(u"F3", u"Third", 0, 3, {{u"X", u"Ex3"}})});
  Check(rules, {{"empty piece dropped", u"AB--X.pdf", {{u"Second", u"Ex"}}}});

  NamingRules order = Rules({u"-", u"_"}, {},
                            {Field(u"G1", u"G1", 1, 1, {{u"A_B", u"first group"}}),
                             Field(u"G2", u"G2", 2, 1, {{u"C", u"second group"}})});
  Check(order, {{"groups split at - first", u"A_B-C", {{u"G1", u"first group"}, {u"G2", u"second group"}}}});

  NamingRules whole = Rules({}, {u"-"}, {Field(u"L", u"L", 1, -1, {{u"B_C", u"whole"}})});
  Check(whole, {{"no group delimiters: one group", u"A-B_C.txt", {{u"L", u"whole"}}}});
}

TEST(DecomposeFileName, CandidatesAndPrecedence) {
  NamingRules rules = Rules(
      {u"_"}, {u"-"},
      {
          // Key order: A, B, C, D, E, Z.
          Field(u"A", u"Kind", 0, 1, {{u"K1", u"Kind one"}}),        // any group, first field
          Field(u"B", u"Kind", 0, 2, {{u"K1", u"Kind one (B)"}, {u"K2", u"Kind two"}}),  // same display
          Field(u"C", u"Code", -2, -2, {{u"C1", u"Code one"}, {u"K1", u"Code K1"}}),
          Field(u"D", u"Never", 1, 0, {{u"K1", u"never"}}),           // fieldNum 0 matches nothing
          Field(u"E", u"Group3", 3, 1, {{u"K1", u"Third group"}}),
          Field(u"Z", u"Tail", 0, -1, {{u"K1", u"tail K1"}, {u"T", u"Tee"}}),
      });
  Check(rules,
        {
            // K1 at group 1 field 1: A is the first candidate knowing it.
            {"first candidate in key order wins", u"K1-K2", {{u"Kind", u"Kind one"}}},
            // Group 1: K2 is field 2 (B knows it) but Kind is filled by field 1.
            {"earlier position keeps the display", u"K1-K2-T", {{u"Kind", u"Kind one"}, {u"Tail", u"Tee"}}},
            {"shared display filled by the first finder", u"X-K2", {{u"Kind", u"Kind two"}}},
            // C: second group from the end, second field from the end.
            {"negative positions", u"C1-X_Y-Z", {{u"Code", u"Code one"}}},
            // A field text yields at most one value: K1 at the last position of
            // group 1 is claimed by A (field 1), so Z does not see it.
            {"one value per field text", u"K1", {{u"Kind", u"Kind one"}}},
            {"a field unknown to the first candidate goes on", u"T", {{u"Tail", u"Tee"}}},
            {"positive group number", u"X_Y_K1-Q", {{u"Kind", u"Kind one"}}},
            // In group 3, field 1 is K1: A (any group) claims it before E.
            {"group 3 claimed by the any-group field", u"a_b_K1", {{u"Kind", u"Kind one"}}},
        });

  NamingRules notLoaded = rules;
  notLoaded.loaded = false;
  EXPECT_TRUE(decomposeFileName(notLoaded, u"K1-K2").empty());
}

TEST(DecomposeFileName, PositionArithmetic) {
  // In a name of three groups of three fields, group g (1-based) is also group
  // g-4 counted from the end, and field f also field f-4. Each metadata field
  // knows only the text at its own position.
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    std::vector<MetadataField> fields;
    for (int g = 1; g <= 3; ++g)
      for (int f = 1; f <= 3; ++f) {
        std::u16string code = platform::Utf8ToWide(std::to_string(g) + std::to_string(f));
        int groupNum = sign > 0 ? g : g - 4, fieldNum = sign > 0 ? f : f - 4;
        fields.push_back(Field(u"k" + code, u"d" + code, groupNum, fieldNum, {{code, u"v" + code}}));
      }
    NamingRules rules = Rules({u"_"}, {u"-"}, fields);
    DecompositionResult expected;
// GCC 12 takes "literal" + std::string&& for an overlapping copy (a false -Wrestrict).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (const auto& f : fields) expected[f.display] = u"v" + f.key.substr(1);
#pragma GCC diagnostic pop
    EXPECT_EQ(decomposeFileName(rules, u"11-12-13_21-22-23_31-32-33.x"), expected);
    // Shifted by one group (at the front for positive numbers, at the end for
    // negative ones), no text is at its position any more.
    std::u16string shifted = sign > 0 ? u"00_11-12-13_21-22-23_31-32-33.x" : u"11-12-13_21-22-23_31-32-33_00.x";
    EXPECT_TRUE(decomposeFileName(rules, shifted).empty());
  }
}

}  // namespace
