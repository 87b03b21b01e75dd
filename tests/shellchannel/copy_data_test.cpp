/*
 * Checks the record codec against hand-built bytes: a 12-byte header holding an 8-byte code and a
 * 4-byte payload count, both little-endian, then a UTF-16 path ending in a zero unit. It covers
 * the round trip, the cut at the first zero unit, each refusal reason, and the largest payload
 * that is still accepted.
 */
#include "shellchannel/copy_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes the low byte first. For example, Header(3, 14) gives 03 and seven zero bytes, then 0E 00
// 00 00.
std::string Header(std::uint64_t code, std::uint32_t count) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((code >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xFF);
  return out;
}

TEST(CopyData, RoundTripKeepsCodeAndPath) {
  const std::u16string path = u"/home/u/Проекты/файл.txt";
  std::string bytes = EncodeCopyData(3, path);
  ASSERT_EQ(bytes.size(), kCopyDataHeaderBytes + (path.size() + 1) * 2);
  EXPECT_EQ(bytes.substr(0, 12), Header(3, static_cast<std::uint32_t>((path.size() + 1) * 2)));
  std::string problem;
  auto record = ParseCopyData(bytes, &problem);
  ASSERT_TRUE(record) << problem;
  EXPECT_EQ(record->dwData, 3u);
  EXPECT_EQ(record->path, path);
}

TEST(CopyData, PathEndsAtTheFirstZero) {
  // Count 8 covers the units 'a', zero, 'b', zero. The parser stops at the first zero unit, so 'b'
  // is dropped.
  std::string bytes = Header(1, 8) + std::string("a\0\0\0b\0\0\0", 8);
  auto record = ParseCopyData(bytes, nullptr);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, u"a");
}

TEST(CopyData, MalformedRecordsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The six units of "/tmp/x" plus the zero unit, at two bytes each, make the 14 bytes that the
  // reasons below name.
  const std::string path = EncodeCopyData(1, u"/tmp/x").substr(12);  // 14 bytes
  const Case cases[] = {
      {"empty", "", "fewer than its 12-byte header"},
      {"short header", Header(1, 2).substr(0, 11), "fewer than its 12-byte header"},
      {"count above what arrives", Header(1, 16) + path, "disagrees with the 14 payload bytes"},
      {"count below what arrives", Header(1, 12) + path, "disagrees with the 14 payload bytes"},
      {"odd count", Header(1, 15) + path + "x", "is odd"},
      {"zero count", Header(1, 0), "no terminating zero"},
      {"no terminating zero", Header(1, 4) + std::string("a\0b\0", 4), "no terminating zero"},
      {"oversized", Header(1, kMaxCopyDataPayload + 2), "exceeds the limit of 65536"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(ParseCopyData(c.bytes, &problem)) << c.name;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;
  }
}

TEST(CopyData, LongestPathIsAccepted) {
  // Half the limit less one unit leaves room for the zero unit, so the payload fills the limit
  // exactly.
  std::u16string path(kMaxCopyDataPayload / 2 - 1, u'a');
  auto record = ParseCopyData(EncodeCopyData(2, path), nullptr);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path.size(), path.size());
}

}  // namespace
