// The JSON reader over bytes in memory and over real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp_fixture.h"
#include "json/json.h"
#include "platform/win32/strings.h"

namespace {

// Compact form of a tree: {key:node,...}, [node,...], S"text", N"text",
// B"text", null. Iterative, so deep trees can be printed too.
std::string Dump(const JsonHandle& root) {
  // A null handle prints as "<empty>", which is how every table below spells a parse that gave no
  // tree, whether it failed with an error or quietly.
  if (!root) return "<empty>";
  std::string out;
  // One container being printed; next is the index of the child to print next, so printing resumes
  // where it stopped once a nested container has closed.
  struct Frame {
    const JsonNode* node;
    std::size_t next;
  };
  // Each leaf prints a kind letter before its raw text, so a string "1" and a number 1 dump
  // differently; any other kind prints "?" and makes the comparison fail.
  auto scalar = [&](const JsonNode* n) {
    switch (n->kind) {
      case JsonKind::String: out += "S\"" + n->text + "\""; break;
      case JsonKind::Number: out += "N\"" + n->text + "\""; break;
      case JsonKind::Boolean: out += "B\"" + n->text + "\""; break;
      case JsonKind::Null: out += "null"; break;
      default: out += "?"; break;
    }
  };
  std::vector<Frame> stack;
  // Containers print their opening bracket and are pushed; the loop below prints their children
  // later. This keeps the C++ call depth fixed however deep the tree is.
  auto open = [&](const JsonNode* n) {
    if (n->kind == JsonKind::Object || n->kind == JsonKind::Array) {
      out += n->kind == JsonKind::Object ? "{" : "[";
      stack.push_back({n, 0});
    } else {
      scalar(n);
    }
  };
  open(root.get());
  // Each pass either closes the top container once all its children are printed or prints one
  // child. For [1,[2]] the steps are: push outer, print N"1", push inner, print N"2", close inner,
  // close outer.
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->children.size()) {
      out += f.node->kind == JsonKind::Object ? "}" : "]";
      stack.pop_back();
      continue;
    }
    const auto& child = f.node->children[f.next];
    // The post-increment makes the comma go before every child except the first.
    if (f.next++) out += ",";
    // Object children print their key. Array children must carry an empty key, so a key wrongly
    // kept on an array element shows up as a failure.
    if (f.node->kind == JsonKind::Object) out += child.first + ":";
    else EXPECT_EQ(child.first, "");
    open(child.second.get());
  }
  return out;
}

// An empty error means the parse either succeeded or failed quietly; the tree field tells the two
// apart.
struct ParseCase {
  const char* name;
  std::string input;
  std::string tree;   // Dump of the root
  std::string error;  // expected error text
};

// The table fixes the reader's lenient rules. Bare words join across blanks and comments. A comma
// before } is accepted, but one before ] is an error. Doubled commas are skipped. Keys without
// colons become keyless string values. The last complete root wins, and an unclosed root yields no
// tree and no error.
TEST(JsonParse, Table) {
  // The reader does not skip these leading bytes; the byte-order-mark case expects them reported
  // as an unknown token.
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<ParseCase> cases = {
      {"comments", "{\"A\": 1 /* c */, // x\n \"B\": [true, null]}", "{A:N\"1\",B:[B\"true\",null]}", ""},
      {"case-insensitive literals", "{\"A\": TRUE, \"B\": Null, \"C\": fAlSe}",
       "{A:B\"true\",B:null,C:B\"false\"}", ""},
      {"whitespace inside bare words", "{\"A\": 1 2, \"B\": tr ue, \"C\": n\tu\r\nl\fl}",
       "{A:N\"12\",B:B\"true\",C:null}", ""},
      {"comments inside bare words", "{\"A\": tr/*x*/ue, \"B\": 1// c\n2}", "{A:B\"true\",B:N\"12\"}", ""},
      {"number text kept as written", "{\"A\": -1.5e+3, \"B\": 007}", "{A:N\"-1.5e+3\",B:N\"007\"}", ""},
      {"duplicate keys stay", "{\"A\": 1, \"A\": 2}", "{A:N\"1\",A:N\"2\"}", ""},
      {"extra comma in array", "[1, 2,]", "<empty>", "Extra comma in array"},
      {"comma before } accepted", "{\"A\": 1,}", "{A:N\"1\"}", ""},
      {"comma before ] inside an object", "{\"A\": 1,]", "<empty>", "Extra comma in array"},
      {"lone comma in array", "[,]", "<empty>", "Extra comma in array"},
      {"doubled comma in array", "[1,,2]", "[N\"1\",N\"2\"]", ""},
      {"comma as last token", "{\"A\": 1},", "{A:N\"1\"}", ""},
      {"no colons no commas", "{\"A\" 1 \"B\" 2}", "{:S\"A\",:N\"1\",:S\"B\",:N\"2\"}", ""},
      {"values without commas", "[1 \"a\" true]", "[N\"1\",S\"a\",B\"true\"]", ""},
      {"unknown token", "{\"A\": abc}", "<empty>", "Unknown token: abc"},
      {"unknown token with slash", "{\"A\": a/b}", "<empty>", "Unknown token: a/b"},
      {"outermost string", "\"text\"", "<empty>", "Outermost node must be an object or array"},
      {"outermost number", "5", "<empty>", "Outermost node must be an object or array"},
      {"lone end", "}", "<empty>", "Found end of object or array without beginning"},
      {"end after root", "{} ]", "<empty>", "Found end of object or array without beginning"},
      {"mismatched object end", "[1}", "<empty>", "Mismatched end and beginning of object"},
      {"mismatched array end", "{\"A\": 1]", "<empty>", "Mismatched end and beginning of array"},
      {"number as name", "{1: 2}", "<empty>", "A name has to be a string"},
      {"literal as name", "{true: 2}", "<empty>", "A name has to be a string"},
      {"null as name", "{null: 2}", "<empty>", "A name has to be a string"},
      {"second root wins", "{\"A\": 1} {\"B\": 2}", "{B:N\"2\"}", ""},
      {"unclosed second root keeps first", "{\"A\": 1} {\"B\": 2", "{A:N\"1\"}", ""},
      {"unclosed root", "{\"A\": {\"B\": 1}", "<empty>", ""},
      {"empty input", "", "<empty>", ""},
      {"whitespace and comments only", " \t\r\n\f/* a */ // b\n", "<empty>", ""},
      {"unterminated block comment", "{} /* {\"A\": 1}", "{}", ""},
      {"block comment star slash reuse", "{\"A\": 1 /*/ \"B\": 2 */}", "{A:N\"1\"}", ""},
      {"empty block comment", "{/**/\"A\": 1}", "{A:N\"1\"}", ""},
      {"line comment at end of input", "{\"A\": 1}// end", "{A:N\"1\"}", ""},
      {"slash before delimiter is a byte", "{\"A\": /}", "<empty>", "Unknown token: /"},
      {"byte-order mark", bom + "{\"A\": 1}", "<empty>", "Unknown token: " + bom},
      {"key before outer container", "\"k\": {\"A\": 1}", "{A:N\"1\"}", ""},
      {"key ignored in array", "[\"k\": 1, 2]", "[N\"1\",N\"2\"]", ""},
      {"pending key survives end of container", "{\"a\": [\"k\": ], 1}", "{a:[],k:N\"1\"}", ""},
      {"nested containers", "{\"A\": {\"B\": [1, {\"C\": null}, []]}, \"D\": {}}",
       "{A:{B:[N\"1\",{C:null},[]]},D:{}}", ""},
      {"value without key in object", "{1, \"A\": 2}", "{:N\"1\",A:N\"2\"}", ""},
      {"string value before bare word swaps entries", "{\"A\": 1\"x\"}", "{A:S\"x\",:N\"1\"}", ""},
      {"unknown word before string reports the string", "{\"A\": abc\"x\"}", "<empty>", "Unknown token: x"},
      {"slash word before string", "[/\"x\"]", "<empty>", "Unknown token: x"},
      {"blank between word and string keeps order", "[1 \"x\"]", "[N\"1\",S\"x\"]", ""},
      {"comment between word and string keeps order", "[1/**/\"x\"]", "[N\"1\",S\"x\"]", ""},
      {"string ends at end of input", "{\"A\": \"abc", "<empty>", ""},
      {"non-ASCII bytes kept", "{\"\xD0\x98\xD0\xBC\xD1\x8F\": \"\xE2\x82\xAC\"}",
       "{\xD0\x98\xD0\xBC\xD1\x8F:S\"\xE2\x82\xAC\"}", ""},
      {"NUL byte in a string", std::string("{\"A\": \"a\0b\"}", 12), std::string("{A:S\"a\0b\"}", 10), ""},
  };
  // Each case runs on its own, and SCOPED_TRACE names the failing case in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is preset so each case shows that parseText overwrites it on every call, including
    // clearing it to "" when nothing is wrong.
    std::string error = "stale";
    JsonHandle root = parseText(c.input, error);
    EXPECT_EQ(Dump(root), c.tree);
    EXPECT_EQ(error, c.error);
  }
}

// Each literal is wrapped as the only element of an array, so the unescaped text is that element's
// text.
TEST(JsonParse, StringEscapes) {
  struct Case {
    std::string literal;  // between the quotes, as in the file
    std::string text;     // after unescaping
  };
  const std::vector<Case> cases = {
      {R"(\\ \/ \" \n \t \b \f \r)", "\\ / \" \n \t \b \f \r"},
      {R"(\u0041)", R"(\u0041)"},                // not decoded
      {R"(\x\a\')", R"(\x\a\')"},                // unknown escapes stay
      {R"(a\\)", "a\\"},                         // escaped backslash ends before the quote
      {R"(\\\\n)", "\\\\n"},                     // no overlap: two backslashes then n
      {R"(\\n)", "\\n"},
      {"a\\\"b", "a\"b"},
      {"{}[],:", "{}[],:"},                      // delimiters inside strings are text
      {"/* not */ // a comment", "/* not */ // a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string error;
    JsonHandle root = parseText("[\"" + c.literal + "\"]", error);
    ASSERT_EQ(error, "");
    // These are ASSERTs so that element(root, 0) is never dereferenced after a failed parse.
    ASSERT_EQ(size(root), 1u);
    EXPECT_EQ(element(root, 0)->kind, JsonKind::String);
    EXPECT_EQ(element(root, 0)->text, c.text);
  }
  // An escaped quote does not end the string: it runs on to the next
  // unescaped quote.
  std::string error;
  // The \" keeps the string open through `", ` up to the last quote, so the array has a single
  // string element.
  JsonHandle root = parseText(R"(["a\", "])", error);
  EXPECT_EQ(Dump(root), "[S\"a\", \"]") << error;
  // A backslash as the last byte of the input stays in the string.
  root = parseText("[\"a\\", error);
  EXPECT_EQ(Dump(root), "<empty>");
}

// Number words are checked loosely by shape. "12-3", "E5", "-" and "." pass, while "1E", "--1",
// "+1" and "0x10" do not. Literals match without regard to case but only as whole words, so
// "nulls" is unknown.
TEST(JsonParse, BareWordClassification) {
  struct Case {
    std::string word;
    std::string expect;  // Dump of the value, or "unknown"
  };
  const std::vector<Case> cases = {
      {"12-3", "N\"12-3\""}, {"E5", "N\"E5\""},     {"-", "N\"-\""},
      {".", "N\".\""},       {"1E5.", "N\"1E5.\""}, {"1e-5", "N\"1e-5\""},
      {"-1.5E+3", "N\"-1.5E+3\""}, {"e+5", "N\"e+5\""}, {"1E5-", "N\"1E5-\""},
      {"1E", "unknown"},     {"1+2", "unknown"},    {"1E5E6", "unknown"},
      {"1E+-5", "unknown"},  {"--1", "unknown"},    {"1..2", "unknown"},
      {"+1", "unknown"},     {"0x10", "unknown"},   {"nulls", "unknown"},
      {"NuLl", "null"},      {"tRUE", "B\"true\""}, {"FALSE", "B\"false\""},
      {"\xC3\xA9", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string error;
    JsonHandle root = parseText("[" + c.word + "]", error);
    // An unknown word fails the whole parse: the root is null and the error repeats the word.
    if (c.expect == "unknown") {
      EXPECT_EQ(error, "Unknown token: " + c.word);
      EXPECT_FALSE(root);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(Dump(root), "[" + c.expect + "]");
    }
  }
}

// One object covers duplicate keys, each leaf kind and both container kinds, so every accessor is
// checked against the same tree.
TEST(JsonAccess, LookupsAndConversions) {
  std::string error;
  JsonHandle root = parseText(
      R"({"A": 1, "A": 2, "S": "7", "N": 7.9, "T": true, "Z": null, "O": {"x": 1}, "L": [10, 20]})",
      error);
  ASSERT_EQ(error, "");
  // With duplicate keys, member returns the first match, and the key must match in case.
  EXPECT_EQ(member(root, "A")->text, "1");
  EXPECT_FALSE(member(root, "a"));
  EXPECT_FALSE(member(root, "missing"));
  // Arrays have no named members, so even an empty key finds nothing there.
  EXPECT_FALSE(member(member(root, "L"), ""));  // arrays have no members
  EXPECT_FALSE(member(JsonHandle(), "A"));

  EXPECT_EQ(size(root), 8u);
  // element indexes an object's members in order, so index 1 is the second "A".
  EXPECT_EQ(element(root, 1)->text, "2");  // objects index their members too
  EXPECT_EQ(element(member(root, "L"), 1)->text, "20");
  EXPECT_FALSE(element(member(root, "L"), 2));
  // A scalar has no elements, so any index on it returns null.
  EXPECT_FALSE(element(member(root, "S"), 0));
  EXPECT_EQ(size(JsonHandle()), 0u);

  // asText gives the stored text of any scalar, with "null" for a null. Containers and null
  // handles give the fallback.
  EXPECT_EQ(asText(member(root, "Z"), "fb"), "null");
  EXPECT_EQ(asText(member(root, "S"), "fb"), "7");
  EXPECT_EQ(asText(member(root, "N"), "fb"), "7.9");
  EXPECT_EQ(asText(member(root, "T"), "fb"), "true");
  EXPECT_EQ(asText(member(root, "O"), "fb"), "fb");
  EXPECT_EQ(asText(member(root, "L"), "fb"), "fb");
  EXPECT_EQ(asText(JsonHandle(), "fb"), "fb");

  // asInt reads only Number nodes: the string "7" and the boolean give 0, and 7.9 gives 7.
  EXPECT_EQ(asInt(member(root, "S")), 0);
  EXPECT_EQ(asInt(member(root, "N")), 7);
  EXPECT_EQ(asInt(member(root, "T")), 0);
  EXPECT_EQ(asInt(member(root, "Z")), 0);
  EXPECT_EQ(asInt(JsonHandle()), 0);

  EXPECT_TRUE(isObject(root));
  EXPECT_FALSE(isArray(root));
  EXPECT_TRUE(isArray(member(root, "L")));
  EXPECT_FALSE(isObject(JsonHandle()));
  EXPECT_FALSE(isArray(JsonHandle()));
  EXPECT_TRUE(isValid(root));
  EXPECT_FALSE(isValid(member(root, "missing")));
}

// asInt reads an optional minus and the digits after it, stops at the first other byte, and clamps
// to the int32 range. So "1e3" gives 1, "2147483648" gives INT32_MAX, and text with no leading
// digit such as ".5" gives 0.
TEST(JsonAccess, AsIntReadsTheLeadingInteger) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"12.7", 12}, {"1e3", 1}, {"-5", -5}, {"007", 7}, {"12-3", 12}, {"-0", 0},
      {"-", 0}, {".", 0}, {".5", 0}, {"E5", 0}, {"-.5", 0}, {"", 0},
      {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX},
      {"99999999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN}, {"-2147483649", INT32_MIN},
      {"-99999999999999999999999999.5", INT32_MIN},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    // makeNode stores the text as given, without parsing, so shapes the reader would reject can be
    // tested here.
    EXPECT_EQ(asInt(makeNode(JsonKind::Number, text)), value);
  }
}

TEST(JsonNodes, CopyOnWrite) {
  // A None kind produces no node at all.
  EXPECT_FALSE(makeNode(JsonKind::None, "x"));

  JsonHandle a = makeNode(JsonKind::Object);
  appendChild(a, "first", makeNode(JsonKind::Number, "1"));
  JsonNode* original = a.get();
  appendChild(a, "second", makeNode(JsonKind::Number, "2"));
  EXPECT_EQ(a.get(), original) << "a node held once is modified in place";
  EXPECT_EQ(a->refCount, 1);

  // Copying a handle raises the shared count to 2, which is what makes the next append clone.
  JsonHandle b = a;
  EXPECT_EQ(a->refCount, 2);
  // Because b's node is shared, appendChild repoints b to a clone and appends there. a keeps the
  // old node, and both counts drop back to 1.
  appendChild(b, "third", makeNode(JsonKind::Null));
  EXPECT_NE(b.get(), a.get());
  EXPECT_EQ(Dump(a), "{first:N\"1\",second:N\"2\"}");
  EXPECT_EQ(Dump(b), "{first:N\"1\",second:N\"2\",third:null}");
  EXPECT_EQ(a->refCount, 1);
  EXPECT_EQ(b->refCount, 1);
  // The clone shares the children themselves.
  EXPECT_EQ(member(a, "first").get(), member(b, "first").get());

  // A child reached through a parsed tree is shared with the tree: appending
  // through a copied handle leaves the tree unchanged.
  std::string error;
  JsonHandle root = parseText(R"({"L": [1]})", error);
  // member returns a handle that shares the tree's node, so the append below clones the list
  // rather than changing root.
  JsonHandle list = member(root, "L");
  appendChild(list, {}, makeNode(JsonKind::Number, "2"));
  EXPECT_EQ(Dump(root), "{L:[N\"1\"]}");
  EXPECT_EQ(Dump(list), "[N\"1\",N\"2\"]");

  JsonHandle empty;
  // Appending through a null handle does nothing and creates no node.
  appendChild(empty, "k", makeNode(JsonKind::Null));
  EXPECT_FALSE(empty);
}

// Four threads each capture a copy of root and take and drop member handles 2000 times. The sum, 4
// × 2000 × 3 = 24000, checks the reads, and the final counts check that concurrent copies and
// releases balance exactly.
TEST(JsonNodes, HandlesAcrossThreads) {
  std::string error;
  JsonHandle root = parseText(R"({"A": [1, 2, 3]})", error);
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([root, &sum] {
      for (int i = 0; i < 2000; ++i) {
        JsonHandle copy = member(root, "A");
        sum += asInt(element(copy, 2));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 4 * 2000 * 3);
  // The threads have been joined, so their captured copies are gone and only root still holds the
  // root node.
  EXPECT_EQ(root->refCount, 1);
  // member hands back a new handle each call, so the count here is the tree's reference plus this
  // temporary.
  EXPECT_EQ(member(root, "A")->refCount, 2);  // the tree's and the temporary's
}

// 300000 levels would exhaust the call stack if parsing, walking or releasing the tree recursed,
// so the test runs all three.
TEST(JsonParse, DeepNesting) {
  constexpr std::size_t depth = 300000;
  std::string error;
  {
    JsonHandle root = parseText(std::string(depth, '[') + std::string(depth, ']'), error);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(isArray(root));
    JsonHandle node = root;
    // Counting starts at 1 for the root. The walk goes down while a node has exactly one child,
    // and the innermost [] has none, so levels ends equal to depth.
    std::size_t levels = 1;
    while (size(node) == 1) {
      node = element(node, 0);
      ++levels;
    }
    EXPECT_EQ(levels, depth);
  }  // released here without recursion
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  // Nesting that never closes gives no tree and no error, just like the shallow unclosed-root
  // case.
  JsonHandle unclosed = parseText(objects, error);
  EXPECT_FALSE(unclosed);
  EXPECT_EQ(error, "");
  // A mismatch is still found and reported at the bottom of a very deep stack.
  JsonHandle failed = parseText(std::string(depth, '[') + "}", error);
  EXPECT_FALSE(failed);
  EXPECT_EQ(error, "Mismatched end and beginning of object");
}

// Write stores the bytes in the temporary directory and returns the path as the UTF-16 string
// parseFile takes.
class JsonFileTest : public ::testing::Test {
 protected:
  std::u16string Write(const std::string& name, const std::string& bytes) {
    return platform::FromLinuxPath(temp_.WriteFile(name, bytes));
  }
  // temp_ is declared before dir_ because members are built in declaration order, and dir_ is read
  // from temp_.
  nimbrel::test::TempDir temp_{"nimbrel-json-test"};
  const std::filesystem::path dir_{temp_.path()};
};

// Files are read like text-mode streams: CR LF becomes LF, a lone CR stays, and Ctrl-Z ends the
// input. Bytes at the start are handled the same way as in parseText.
TEST_F(JsonFileTest, ReadsFilesAsTextModeStreams) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string tree;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CR LF inside a string reads as LF", "{\"A\": \"x\r\ny\"}\r\n", "{A:S\"x\ny\"}", ""},
      {"a lone CR stays", "{\"A\": \"x\ry\r\"}", "{A:S\"x\ry\r\"}", ""},
      {"CR CR LF keeps the first CR", "{\"A\": \"x\r\r\ny\"}", "{A:S\"x\r\ny\"}", ""},
      {"Ctrl-Z ends the stream", "{\"A\": 1}\x1A garbage ]]]", "{A:N\"1\"}", ""},
      {"Ctrl-Z inside an object", "{\"A\": 1\x1A}", "<empty>", ""},
      {"empty file", "", "<empty>", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "<empty>", "Unknown token: \xEF\xBB\xBF"},
      {"comments and CR LF line ends", "{\"A\": 1 // x\r\n, \"B\": 2}", "{A:N\"1\",B:N\"2\"}", ""},
  };
  // n gives each case its own file, so one case never reads another's bytes.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "stale";
    JsonHandle root = parseFile(Write("case" + std::to_string(n++) + ".json", c.bytes), error);
    EXPECT_EQ(Dump(root), c.tree);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(JsonFileTest, LargeFileAcrossChunkBoundaries) {
  // Strings whose CR is the last byte of a 64 KiB read and whose LF is the
  // first of the next one; the file is several reads long.
  constexpr std::size_t kChunk = 65536;
  std::string bytes = "[";
  std::vector<std::string> expected;
  // The loop runs until the file spans at least five reads, so the boundary cases repeat across
  // several chunks.
  while (bytes.size() < 5 * kChunk) {
    // This is where the CR would land with no filler: +1 skips the opening quote.
    const std::size_t crAt = bytes.size() + 1;  // after the opening quote
    // The filler length moves the CR to offset kChunk-1 of a read. On the first pass the size is 1
    // and crAt is 2, so the filler is 65533 and the CR lands at 65535. The outer % gives no filler
    // when crAt already sits at kChunk-1.
    std::string filler((kChunk - 1 - crAt % kChunk) % kChunk, 'x');
    bytes += "\"" + filler + "\r\n\" ";
    EXPECT_EQ((crAt + filler.size()) % kChunk, kChunk - 1);
    expected.push_back(filler + "\n");
    // A short string whose CR LF falls inside a read, as a control.
    bytes += "\"a\r\nb\" ";
    expected.push_back("a\nb");
    // A line comment whose CR LF straddles a read: the comment ends at the LF.
    const std::size_t commentCr = bytes.size() + 2;
    // If the LF after the boundary did not end the comment, the 1 would be swallowed and the
    // element count would come up short.
    bytes += "//" + std::string((kChunk - 1 - commentCr % kChunk) % kChunk, 'c') + "\r\n1 ";
    expected.push_back("1");
  }
  bytes += "]";
  std::string error;
  JsonHandle root = parseFile(Write("large.json", bytes), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(size(root), expected.size());
  // Streaming the index names the element that differs.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(element(root, i)->text, expected[i]) << i;
}

TEST_F(JsonFileTest, PathsAndUnreadableFiles) {
  std::filesystem::create_directories(dir_ / "sub");
  // The test passes only if the UTF-16 name given below, once converted, names this file.
  std::ofstream(dir_ / "sub" / "\xD0\xBA\xD0\xBE\xD0\xBD\xD1\x84.json") << "{\"A\": 1}";
  std::u16string folder = platform::FromLinuxPath(dir_.string());
  std::string error = "stale";
  // Backslashes separate like slashes; the name is converted from UTF-16.
  JsonHandle root = parseFile(folder + u"\\sub\\конф.json", error);
  EXPECT_EQ(Dump(root), "{A:N\"1\"}");
  EXPECT_EQ(error, "");

  // A named pipe nobody writes to would block the open, and a device may
  // never end: neither is a file to read, so both read as unreadable.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  // Missing files, directories, an empty path, the pipe and an endless device all give null with
  // an empty error; error text is kept for parse errors only.
  for (const std::u16string& path : {folder + u"/missing.json", folder + u"/sub", std::u16string(),
                                     folder + u"/pipe.json", std::u16string(u"/dev/zero")}) {
    // The error is reset on each pass so each path separately shows the error being cleared.
    error = "stale";
    EXPECT_FALSE(parseFile(path, error));
    EXPECT_EQ(error, "");
  }
}

}  // namespace
