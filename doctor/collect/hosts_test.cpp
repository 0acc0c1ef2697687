// The hosts file: which lines are recorded, and the rewrite that comments names out.
#include "doctor/collect/hosts.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include "base/utf16.hpp"
#else
#include <sys/stat.h>
#endif

#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"

namespace doctor::collect {
namespace {

// Checks the parsing, the rewriting and the collection of a hosts file. The first two work on text
// in memory, with byte-order mark, line ends and comments spelled out, because the exact bytes of
// the result matter. The collection runs on files in a scratch folder and fills one Snapshot
// several times, so its later expectations also need every call to refresh what the call before it
// stored.
TEST(Hosts, ParsingKeepsOnlyWatchedNames) {
  const std::vector<std::string> watched = {"orvanta.test", "telegram.org", "youtube.com"};
  std::string data =
      "\xEF\xBB\xBF# comment\r\n127.0.0.1 localhost\r\n1.2.3.4 API.Orvanta.test other.example # x\r\n"
      "0.0.0.0 ads.youtube.com\r\n5.6.7.8\r\n  #9.9.9.9 telegram.org\r\n";
  ParsedHosts p = parseHosts(data, watched);
  // Six lines end in a line end and the empty rest after the last one counts too, which is also
  // why empty text has 1 line.
  EXPECT_EQ(p.lines, 7);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].Line, 3);
  EXPECT_EQ(p.entries[0].IP, "1.2.3.4");
  // The name is lower-cased and counts as a subdomain of orvanta.test; its neighbour other.example
  // is left out of the entry.
  EXPECT_EQ(p.entries[0].Names, std::vector<std::string>{"api.orvanta.test"});
  EXPECT_EQ(p.entries[1].Names, std::vector<std::string>{"ads.youtube.com"});
  EXPECT_EQ(parseHosts("", watched).lines, 1);

  EXPECT_TRUE(domainWatched("A.B.Telegram.ORG.", watched));
  // A bare suffix is not enough: the watched domain must be the whole name or follow a dot.
  EXPECT_FALSE(domainWatched("nottelegram.org", watched));
}

TEST(Hosts, RewriteCommentsOutDroppedNamesAndKeepsTheRest) {
  std::string data =
      "\xEF\xBB\xBF"
      "1.2.3.4 api.orvanta.test keep.example # mine\r\n127.0.0.1 localhost\r\n# 1.2.3.4 x\r\n";
  Rewrite r = rewriteHosts(
      data, [](std::string_view ip, std::string_view name) { return ip == "1.2.3.4" && name == "api.orvanta.test"; });
  EXPECT_EQ(r.dropped, 1);
  // The old line stays whole behind the marker, and a new line carries the address, a tab, the
  // surviving name and the trailing comment. The byte-order mark stays in front of everything.
  EXPECT_EQ(
      r.data,
      "\xEF\xBB\xBF# [Orvanta VPN] 1.2.3.4 api.orvanta.test keep.example # mine\r\n1.2.3.4\tkeep.example # mine\r\n"
      "127.0.0.1 localhost\r\n# 1.2.3.4 x\r\n");
  Rewrite none = rewriteHosts("a b\n", [](std::string_view, std::string_view) { return false; });
  EXPECT_EQ(none.dropped, 0);
  // With nothing dropped the text comes back unchanged, the space between address and name
  // included.
  EXPECT_EQ(none.data, "a b\n");
  // Mixed line ends: Windows' wherever it appears once, for every line of the result, the added ones included.
  EXPECT_EQ(rewriteHosts("\r\n\n\x0b", [](std::string_view, std::string_view) { return true; }).data, "\r\n\r\n\x0b");
  Rewrite mixed = rewriteHosts("1.2.3.4 api.orvanta.test\n127.0.0.1 localhost\r\n5.6.7.8 api.orvanta.test other",
                               [](std::string_view, std::string_view name) { return name == "api.orvanta.test"; });
  // The first line has no other name, so it is only commented out; the last one also gets a
  // replacement line, and the result still has no final line end.
  EXPECT_EQ(mixed.dropped, 2);
  EXPECT_EQ(mixed.data,
            "# [Orvanta VPN] 1.2.3.4 api.orvanta.test\r\n127.0.0.1 localhost\r\n"
            "# [Orvanta VPN] 5.6.7.8 api.orvanta.test other\r\n5.6.7.8\tother");
  Rewrite unix = rewriteHosts("1.2.3.4 api.orvanta.test other\n",
                              [](std::string_view, std::string_view name) { return name == "api.orvanta.test"; });
  EXPECT_EQ(unix.data, "# [Orvanta VPN] 1.2.3.4 api.orvanta.test other\n1.2.3.4\tother\n");
}

TEST(Hosts, CollectionOfAFile) {
  labtest::Scratch dir("orv-hosts-");
  Snapshot s;
  s.OwnDomains = {"orvanta.test"};
  // A missing file is a success with 0 lines, which tells it apart from empty text with its 1
  // line.
  ASSERT_TRUE(collectHostsAt(s, dir / "missing"));
  ASSERT_TRUE(s.Hosts);
  EXPECT_EQ(s.Hosts->Lines, 0);

  ASSERT_TRUE(files::WriteFile(dir / "hosts", "203.0.113.66 www.orvanta.test\n"));
  ASSERT_TRUE(collectHostsAt(s, dir / "hosts"));
  ASSERT_EQ(s.Hosts->Entries.size(), 1u);
  EXPECT_EQ(s.Hosts->Entries[0].Names, std::vector<std::string>{"www.orvanta.test"});
  EXPECT_EQ(s.Hosts->Lines, 2);
  EXPECT_FALSE(s.Hosts->ReadOnly);

  // A hosts file marked read-only says so.
#if defined(_WIN32)
  ASSERT_TRUE(SetFileAttributesW(base::Wide(dir / "hosts").c_str(), FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(::chmod((dir / "hosts").c_str(), 0444), 0);
#endif
  ASSERT_TRUE(collectHostsAt(s, dir / "hosts"));
  EXPECT_TRUE(s.Hosts->ReadOnly);
#if defined(_WIN32)
  SetFileAttributesW(base::Wide(dir / "hosts").c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can go
#endif
}

}  // namespace
}  // namespace doctor::collect
