// nimbrel-inspect json / naming / decompose, run as the real executable over
// real files; their output is fixed so that scripts can rely on it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ftp_fixture.h"
#include "run_process.h"

namespace {

namespace fs = std::filesystem;

using RunResult = nimbrel::test::ProcessResult;

// Each test gets its own temporary folder. The inspect executable named by NIMBREL_INSPECT runs as
// a separate process, so its exit status, standard output and standard error can each be compared
// exactly.
class InspectTest : public ::testing::Test {
 protected:
  // Writes the bytes unchanged under the given name in the temporary folder. Returns the full
  // path, which is passed to the executable on its command line.
  fs::path Write(const std::string& name, const std::string& bytes) {
    return temp_.WriteFile(name, bytes);
  }
  RunResult Run(const std::vector<std::string>& args) {
    return nimbrel::test::RunProcess(NIMBREL_INSPECT, args);
  }

  nimbrel::test::TempDir temp_{"nimbrel-inspect-naming"};
  const fs::path dir_{temp_.path()};
};

// Any file that can be read exits with status 0 and prints to standard output, even when it does
// not parse. Only paths that cannot be opened as a regular file exit with 1.
TEST_F(InspectTest, Json) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string out;
  };
  // The tree case fixes the printed layout. Each level indents by two spaces. Object members print
  // by quoted name and array elements by index. Scalar text is quoted, the block comment in the
  // input is skipped, and escaped quotes come out unescaped. The explicit lengths 11 and 27 keep
  // the embedded NUL, which would otherwise end the literal; the NUL must come back inside the
  // error message.
  const std::vector<Case> cases = {
      {"tree",
       "{\"A\": 1 /* c */, \"B\": [true, null, {\"C\": \"x \\\"y\\\"\", \"D\": {}}], \"\xD0\x98\": \"\xE2\x82\xAC\"}",
       "Object\n"
       "  \"A\": Number \"1\"\n"
       "  \"B\": Array\n"
       "    [0]: Boolean \"true\"\n"
       "    [1]: Null\n"
       "    [2]: Object\n"
       "      \"C\": String \"x \"y\"\"\n"
       "      \"D\": Object\n"
       "  \"\xD0\x98\": String \"\xE2\x82\xAC\"\n"},
      {"array root", "[[], \"\"]", "Array\n  [0]: Array\n  [1]: String \"\"\n"},
      {"empty file", "", "empty\n"},
      {"unclosed", "{\"A\": 1", "empty\n"},
      {"parse error", "[1, 2,]", "error: Extra comma in array\n"},
      {"unknown token", "{\"A\": abc}", "error: Unknown token: abc\n"},
      {"unknown token with a NUL", std::string("{\"A\": a\0bc}", 11),
       std::string("error: Unknown token: a\0bc\n", 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file name, so one file is reused throughout the loop.
    RunResult r = Run({"json", Write("file.json", c.bytes).string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Linux file names that a wide path cannot carry: a backslash (a separator
  // there) and bytes that are no UTF-8.
  for (const char* name : {"back\\slash.json", "\xFF\xFE.json"}) {
    SCOPED_TRACE(name);
    RunResult r = Run({"json", Write(name, "{\"A\": 1}").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Object\n  \"A\": Number \"1\"\n");
    EXPECT_EQ(r.err, "");
  }
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);  // no writer: must not block
  // A missing file, a folder and the writerless FIFO must all be treated alike: exit 1, nothing on
  // standard output.
  for (const std::string& path :
       {(dir_ / "missing.json").string(), dir_.string(), (dir_ / "pipe.json").string()}) {
    SCOPED_TRACE(path);
    RunResult r = Run({"json", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error text must contain the path exactly as given and fit on a single line.
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// The rules are shared by Naming and Decompose. METADATA lists Q before P, and P lists CD before
// AB, yet both print sorted. DISPLAY's labels follow that sorted key order, so P gets Type and Q
// gets Part. Q has no DESC, ZONE_TYPE or ZONE_NUM, so they print as an empty text and 0.
const char kNamingFile[] = R"({
  "DELIMS": {"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_", "."], "FIELD_ZONES": []},
  "METADATA": {
    "Q": {"GROUP_NUM": -1, "FIELD_NUM": -1, "VALUES": [["01", "One", ""]]},
    "P": {"DESC": "Kind", "GROUP_NUM": 1, "FIELD_NUM": 1, "ZONE_TYPE": 2, "ZONE_NUM": 3,
          "VALUES": [["CD", "Gamma", "c.ico"], ["AB", "Alpha", "a.ico"]]}
  },
  "SHOW_EMPTY_ICON": 1, "DEFAULT_ICON": "d.ico", "DISPLAY": ["Type", "Part"]
})";

TEST_F(InspectTest, Naming) {
  const fs::path file = Write("doc.json", kNamingFile);
  RunResult r = Run({"naming", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // One key = value line per property. filePath repeats the path from the command line, and each
  // value prints its label and icon separated by " | ".
  EXPECT_EQ(r.out,
            "loaded = true\n"
            "showEmptyIcon = true\n"
            "defaultIcon = d.ico\n"
            "fieldDelims = [-]\n"
            "groupDelims = [_, .]\n"
            "fieldZones = []\n"
            "filePath = " + file.string() + "\n"
            "field.P.key = P\n"
            "field.P.display = Type\n"
            "field.P.desc = Kind\n"
            "field.P.groupNum = 1\n"
            "field.P.fieldNum = 1\n"
            "field.P.zoneType = 2\n"
            "field.P.zoneNum = 3\n"
            "field.P.value.AB = Alpha | a.ico\n"
            "field.P.value.CD = Gamma | c.ico\n"
            "field.Q.key = Q\n"
            "field.Q.display = Part\n"
            "field.Q.desc = \n"
            "field.Q.groupNum = -1\n"
            "field.Q.fieldNum = -1\n"
            "field.Q.zoneType = 0\n"
            "field.Q.zoneNum = 0\n"
            "field.Q.value.01 = One | \n");

  // A rejected file is still shown, with loaded = false.
  const fs::path bad = Write("bad.json", R"({"DELIMS": {}, "METADATA": {}, "SHOW_EMPTY_ICON": 0,
                                            "DEFAULT_ICON": "x", "DISPLAY": []})");
  r = Run({"naming", bad.string()});
  EXPECT_EQ(r.status, 0);
  // Only the first line is checked, because the rest of a rejected file's printout is not fixed.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "loaded = false");

  r = Run({"naming", (dir_ / "missing.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("missing.json"), std::string::npos);
}

TEST_F(InspectTest, Decompose) {
  const fs::path file = Write("doc.json", kNamingFile);
  // Each argument prints as the name, a tab, and the decoded fields as Label=value pairs joined by
  // "; ". ZZ.pdf matches no value, so only the tab follows it. The name holding a tab is echoed as
  // it is, followed by one more tab.
  RunResult r = Run({"decompose", file.string(), "AB-X_Y-01.pdf", "ZZ.pdf", "AB.rev-01.pdf", "x\tname"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "AB-X_Y-01.pdf\tPart=One; Type=Alpha\n"
            "ZZ.pdf\t\n"
            "AB.rev-01.pdf\tPart=One; Type=Alpha\n"
            "x\tname\t\n");

  const fs::path bad = Write("bad.json", "[]");
  // Unlike naming, decompose exits 1 with a single error line for a naming file that is rejected
  // or absent, and prints nothing to standard output.
  for (const std::string& naming : {bad.string(), (dir_ / "missing.json").string()}) {
    SCOPED_TRACE(naming);
    r = Run({"decompose", naming, "AB.pdf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
