/*
 * Checks the masking, line cleaning, recent-line ring and record formatting on fixed inputs with
 * exact expected text. Mask runs first on a table of single lines and then on its own output.
 * MaskDest and Clean are tried apart from it, because destinations are hidden by a separate pass
 * with its own predicate. The ring and the record formatter need no file and no sink here.
 */
#include "service/internal/logs/mask.hpp"

#include <gtest/gtest.h>

#include "service/internal/logs/logger.hpp"
#include "service/internal/logs/ring.hpp"

namespace logs {
namespace {

TEST(Mask, TableOfLines) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Rows that come back unchanged may still match a pattern: 10:20:30 has two colons and fits the
  // IPv6 one, and stays because it does not parse as an address. The hash row has exactly 24 hex
  // digits, the shortest run that is cut.
  const Case cases[] = {
      // Addresses: private and link-local are masked; loopback and unspecified stay; leading zeros are no address.
      {"peer 192.168.1.7 and ::1", "peer x.x.x.x and ::1"},
      {"dial [fe80::1%eth0]:443 failed", "dial x:x::x:443 failed"},
      {"listen 0.0.0.0:1080 and 127.0.0.1", "listen 0.0.0.0:1080 and 127.0.0.1"},
      {"odd 010.1.2.3", "odd 010.1.2.3"},
      {"at 10:20:30 ok", "at 10:20:30 ok"},
      {"mapped ::ffff:203.0.113.5 here", "mapped x:x::x here"},
      {"mapped loopback ::ffff:127.0.0.1", "mapped loopback ::ffff:127.0.0.1"},
      // Secrets by key.
      {"id=42 pid=42", "id=… pid=42"},
      {R"({"password": "hunter2", "user":"u"})", R"({"password": "…", "user":"u"})"},
      {"token:abc", "token:…"},
      // Runs.
      {"hash 0123456789abcdef01234567 end", "hash 0123… end"},
      {"word abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "word abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {"key Ab3dEfGhIjKlMnOpQrStUvWxYz0123456789==", "key Ab3d…"},
      {"uuid 0f8fad5b-d9cb-469f-a165-70867728950e.", "uuid uuid…."},
      {"mac 00:1A:2b:3c:4D:5e", "mac xx:xx:xx:xx:xx:xx"},
      // Links.
      {"get https://example.com", "get https://example.com"},
      {"get https://example.com/a?b=c", "get https://example.com/…"},
      {"get https://u:p@example.com:8443/", "get https://example.com:8443"},
      {"get https://203.0.113.9:8443/x", "get https://x.x.x.x/…"},
      {"get http://127.0.0.1:9090/", "get http://127.0.0.1:9090"},
      {"sub vless://0f8fad5b@host:443?type=tcp#name", "sub vless://…"},
      {"bad http://h/%zz", "bad ссылка…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.out) << c.in;
}

TEST(Mask, IsIdempotentOnItsOwnOutput) {
  for (const char* in : {"peer 192.168.1.7", "https://203.0.113.9/x", "id=42", "vless://a@b:1"}) {
    // The second pass meets the marks left by the first: in "id=…" the ellipsis is itself taken as
    // the value and replaced by the same ellipsis.
    std::string once = Mask(in);
    EXPECT_EQ(Mask(once), once) << in;
  }
}

TEST(MaskDest, HidesHostsUnlessKept) {
  // The comparison is case-sensitive, which works because MaskDest lower-cases the host before
  // asking.
  auto keep = [](std::string_view host) { return host == "kept.example"; };
  EXPECT_EQ(MaskDest("to tcp:Site.Example:443 and udp:kept.example:53", keep), "to tcp:…:443 and udp:kept.example:53");
  EXPECT_EQ(MaskDest("lookup site.example failed", nullptr), "lookup … failed");
  EXPECT_EQ(MaskDest("lookup site.example. failed", nullptr), "lookup …. failed");  // the dot needs a boundary
}

TEST(Clean, CutsAtAWordThenAtACharacter) {
  std::string line(10000, 'g');  // no hex digit, so that the masking leaves it whole
  // The word cut searches back from byte 8191 to 4096 and finds this space, leaving 6000 bytes.
  // The final cut then leaves 2048 plus the three bytes of the ellipsis.
  line[6000] = ' ';
  EXPECT_EQ(Clean(line).size(), 2048u + std::string("…").size());
  EXPECT_EQ(Clean(line).substr(0, 5), "ggggg");

  // Each letter takes two bytes, so the loop ends at 3000 bytes, under the word cut; just the
  // final cut applies.
  std::string cyr;
  while (cyr.size() < 3000) cyr += "ж";
  std::string cleaned = Clean(cyr);
  EXPECT_LE(cleaned.size(), 2051u);
  EXPECT_TRUE(cleaned.ends_with("…"));
  EXPECT_EQ((cleaned.size() - std::string("…").size()) % 2, 0u);  // no half letter
}

TEST(Ring, TailGivesTheNewestOldestFirst) {
  Ring ring(3);
  EXPECT_TRUE(ring.Tail(0).empty());
  // The fourth line overwrites "a" in the first slot, so the oldest line now sits in the second.
  for (const char* l : {"a", "b", "c", "d"}) ring.Add(l);
  EXPECT_EQ(ring.Tail(0), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(ring.Tail(2), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(ring.Tail(9), (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
}  // namespace logs

namespace logs {
namespace {

TEST(Logger, WritesKeysAndValuesBareOrQuoted) {
  base::Field fields[] = {{"err", "нет связи"}, {"profile", "de-1"}, {"n", 3}, {"empty", ""}};
  std::string line = FormatRecord(base::WallTime(std::chrono::seconds(1767225600)), base::Level::Warn, "сбой", fields);
  // The time depends on the machine's zone, so the exact comparison starts after it.
  auto rest = line.substr(line.find(" level="));
  EXPECT_EQ(rest, " level=WARN msg=сбой err=\"нет связи\" profile=de-1 n=3 empty=\"\"\n");
  // The instant is midnight UTC, which is still the previous day in zones west of it.
  EXPECT_TRUE(line.starts_with("time=2026-01-01T") || line.starts_with("time=2025-12-31T")) << line;
}

}  // namespace
}  // namespace logs
