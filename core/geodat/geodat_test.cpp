// Tests of reading the codes of a geo IP file.
#include "core/geodat/geodat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace geodat {
namespace {

using Codes_ = std::set<std::string>;

// An entry as the core writes it: the code, then one CIDR.
std::string entry(const std::string& code) {
  std::string cidr = std::string("\x12\x08\x0a\x04\xc6\x33\x64\x00\x10\x18", 10);
  std::string body = "\x0a" + std::string(1, static_cast<char>(code.size())) + code + cidr;
  return "\x0a" + std::string(1, static_cast<char>(body.size())) + body;
}

std::string varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}

struct Source {
  std::string data;
  size_t at = 0;
  size_t largestAsk = 0;
  Reader reader() {
    return [this](std::span<char> buffer) -> base::Result<size_t> {
      largestAsk = std::max(largestAsk, buffer.size());
      size_t n = std::min(buffer.size(), data.size() - at);
      std::memcpy(buffer.data(), data.data() + at, n);
      at += n;
      return n;
    };
  }
};

base::Result<Codes_> read(std::string data) {
  Source s{std::move(data)};
  return ReadCodes(s.reader());
}

TEST(ReadCodes, CodesOfWellFormedEntries) {
  EXPECT_EQ(read(""), Codes_{});
  // The checked sample entry.
  EXPECT_EQ(read(std::string("\x0a\x12\x0a\x06"
                             "DIRECT"
                             "\x12\x08\x0a\x04\xc6\x33\x64\x00\x10\x18",
                             20)),
            Codes_{"DIRECT"});
  // Duplicates collapse, case is kept, other top-level fields and entries without a leading code add nothing.
  std::string other = std::string("\x12\x03xyz", 5);
  std::string secondField = std::string(
      "\x0a\x04\x12\x02"
      "ab",
      6);
  std::string longCode = "\x0a\x83\x01\x0a\x80\x01" + std::string(128, 'L');
  EXPECT_EQ(read(entry("RU") + other + entry("RU") + secondField + longCode + entry("private")),
            (Codes_{"RU", "private"}));
}

TEST(ReadCodes, FaultsNameTheRecord) {
  const struct {
    const char* name;
    std::string data;
    const char* message;
  } cases[] = {
      {"end inside a key", entry("RU") + "\x8a", "geodat: запись #1: неожиданный конец данных"},
      {"end inside a length", entry("RU") + "\x0a\x80", "geodat: запись #1: неожиданный конец данных"},
      {"end inside a record", entry("RU") + entry("KZ").substr(0, 7), "geodat: запись #1: неожиданный конец данных"},
      {"varint record", entry("RU") + std::string("\x08\x01", 2), "geodat: запись #1: запись не байтами"},
      {"length too large", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
       "geodat: запись #0: длина записи"},
  };
  for (const auto& c : cases) {
    auto codes = read(c.data);
    ASSERT_FALSE(codes) << c.name;
    EXPECT_EQ(codes.error().Message(), c.message) << c.name;
  }
  EXPECT_TRUE(read(entry("RU") + "\x8a").error().Is(base::errc::kEof));
}

TEST(ReadCodes, LargeEntriesPassThroughASmallBuffer) {
  std::string big(5 << 20, 'x');
  std::string bigEntry = "\x0a" + varint(big.size()) +
                         "\x0a\x02"
                         "CN" +
                         big.substr(4);
  Source s{entry("RU") + bigEntry + entry("US")};
  auto codes = ReadCodes(s.reader());
  ASSERT_TRUE(codes) << codes.error().Message();
  EXPECT_EQ(*codes, (Codes_{"CN", "RU", "US"}));
  EXPECT_LE(s.largestAsk, 64u * 1024);
}

TEST(Codes, MissingFileIsTheOpenError) {
  auto codes = Codes("no-such-geoip.dat");
  ASSERT_FALSE(codes);
  EXPECT_TRUE(codes.error().Is(base::errc::kNotFound));
}

}  // namespace
}  // namespace geodat
