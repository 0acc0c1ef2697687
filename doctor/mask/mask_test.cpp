// The masking: what each layer hides and keeps, that masking twice changes nothing, and the report walk.
#include "doctor/mask/mask.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace doctor::mask {
namespace {

// Runs the masking functions on fixed texts and compares whole results, so a change in the order
// of passes or in a pattern shows up as a different string. One table of inputs serves two tests:
// the first compares both layers with the expected text, the second feeds the same inputs through
// twice. Later tests cover the log layer, extra JSON members, the private values of a run, route
// hops, the walk over a whole report and the cutting of a long one to a byte limit.
struct Case {
  std::string_view in;
  std::string_view maskText;  // MaskText's answer
  std::string_view sendMask;  // sendMask's answer
};

// One table for the two layers, so that each row also shows what MaskText alone leaves for sendMask.
const Case kCases[] = {
    {"ничего личного", "ничего личного", "ничего личного"},
    {R"(C:\Users\Иван Петров\AppData\x.log)", R"(C:\Users\‹пользователь›\AppData\x.log)",
     R"(C:\Users\‹пользователь›\AppData\x.log)"},
    {R"(c:\documents and settings\ivan\x)", R"(c:\documents and settings\‹пользователь›\x)",
     R"(c:\documents and settings\‹пользователь›\x)"},
    {R"(C:\ПОЛЬЗОВАТЕЛИ\Маша\Рабочий стол)", R"(C:\ПОЛЬЗОВАТЕЛИ\‹пользователь›\Рабочий стол)",
     R"(C:\ПОЛЬЗОВАТЕЛИ\‹пользователь›\Рабочий стол)"},
    {"sid S-1-5-21-1004336348-1177238915-682003330-1001 ok", "sid S-1-5-21-‹…›-1001 ok", "sid S-1-5-21-‹…›-1001 ok"},
    {"S-1-5-21-1-2-3 и S-1-5-18", "S-1-5-21-‹…› и S-1-5-18", "S-1-5-21-‹…› и S-1-5-18"},
    {"mac 00-1A-2b-3C-4d-5E, 00:11:22:33:44:55", "mac ‹MAC›, ‹MAC›", "mac ‹MAC›, ‹MAC›"},
    {"gw 192.168.1.1 mask 255.255.255.0 dns 1.1.1.1 lo 127.0.0.1 any 0.0.0.0",
     "gw x.x.x.x mask 255.255.255.0 dns 1.1.1.1 lo 127.0.0.1 any 0.0.0.0",
     "gw x.x.x.x mask 255.255.255.0 dns 1.1.1.1 lo 127.0.0.1 any 0.0.0.0"},
    {"split 128.0.0.0 and 128.0.0.1", "split 128.0.0.0 and x.x.x.x", "split 128.0.0.0 and x.x.x.x"},
    {"v6 2001:db8::5%12, fe80::1, ::1, ::, 2606:4700:4700::1111", "v6 x:x::x, x:x::x, ::1, ::, 2606:4700:4700::1111",
     "v6 x:x::x, x:x::x, ::1, ::, 2606:4700:4700::1111"},
    {"mapped ::ffff:203.0.113.5 end", "mapped x:x::x end", "mapped x:x::x end"},
    {"time 12:30:45, version 1.2.3, 999.1.1.1", "time 12:30:45, version 1.2.3, 999.1.1.1",
     "time 12:30:45, version 1.2.3, 999.1.1.1"},
    {"vless://8f3c@host:443?x=1#name и VMess://abc", "vless://8f3c@host:443?x=1#name и VMess://abc",
     "‹ссылка› и ‹ссылка›"},
    {"sing-box://import и hy2://k@h", "sing-box://import и hy2://k@h", "‹ссылка› и ‹ссылка›"},
    {"https://user:pw@panel.example.com:8443/sub/abc?t=1 done",
     "https://user:pw@panel.example.com:8443/sub/abc?t=1 done", "https://‹…›@panel.example.com:8443/‹…› done"},
    {"see http://example.com and https://203.0.113.9/x", "see http://example.com and https://x.x.x.x/x",
     "see http://example.com and https://x.x.x.x/‹…›"},
    {"socks ivan:secret@10.0.0.5:1080", "socks ivan:secret@x.x.x.x:1080", "socks ‹…›@x.x.x.x:1080"},
    {"пишите ivan.petrov+vpn@mail.example.ru", "пишите ivan.petrov+vpn@mail.example.ru", "пишите ‹почта›"},
    {"id 123E4567-e89b-12d3-a456-426614174000.", "id 123E4567-e89b-12d3-a456-426614174000.", "id ‹UUID›."},
    {"/home/ivan/.config and /Users/anna/Library", "/home/ivan/.config and /Users/anna/Library",
     "/home/‹пользователь›/.config and /Users/‹пользователь›/Library"},
    {"mac aa:bb:cc:dd:ee:ff 11-22-33-44-55-66;aa:bb:cc:dd:ee:ff:00", "mac ‹MAC› ‹MAC›;aa:bb:cc:dd:ee:ff:00",
     "mac ‹MAC› ‹MAC›;aa:bb:cc:dd:ee:ff:00"},
    {"key AAAAC3NzaC1lZDI1NTE5AAAAIGb9+/xyzXYZ0123456789= end",
     "key AAAAC3NzaC1lZDI1NTE5AAAAIGb9+/xyzXYZ0123456789= end", "key ‹ключ› end"},
    {"rule -------------------------------------- end", "rule -------------------------------------- end",
     "rule -------------------------------------- end"},
};

// Where the two expected columns differ, as for links, e-mail addresses and UUIDs, the row shows
// work that belongs to sendMask alone.
TEST(Mask, EachLayerHidesWhatItNamesAndKeepsTheRest) {
  for (const Case& c : kCases) {
    EXPECT_EQ(MaskText(c.in), c.maskText) << c.in;
    EXPECT_EQ(sendMask(c.in), c.sendMask) << c.in;
  }
}

// The leak check runs MaskText over sendMask's output and refuses the upload when anything changes.
TEST(Mask, MaskingAMaskedTextChangesNothing) {
  std::vector<std::string> texts;
  for (const Case& c : kCases) texts.emplace_back(c.in);
  // Puts many kinds side by side, so that the mark of one pass becomes the neighbour of the next
  // pass's match. The hexadecimal run has exactly 32 characters, the shortest that counts as a
  // key.
  texts.emplace_back(
      "all at once: https://a:b@[2001:db8::1]:80/x C:\\Users\\Ivan\\ 10.1.2.3 aa:bb:cc:dd:ee:ff "
      "S-1-5-21-1-2-3-4 x@y.example.com 0123456789abcdef0123456789abcdef ::ffff:10.0.0.1");
  texts.emplace_back("0123456789abcdef0123456789abcdef1.2.3.4.5 и fe80::1%eth0 и dead1:2::3");
  for (const std::string& t : texts) {
    std::string once = sendMask(t);
    // The weaker layer must find nothing to do in the output of the stronger one, and each layer
    // nothing in its own.
    EXPECT_EQ(MaskText(once), once) << t;
    EXPECT_EQ(sendMask(once), once) << t;
    EXPECT_EQ(MaskText(MaskText(t)), MaskText(t)) << t;
    std::string logged = MaskLog(t);
    EXPECT_EQ(MaskLog(logged), logged) << t;
  }
}

TEST(Mask, LogMaskingHidesLongHexWords) {
  // The "0x" goes together with its eight digits. "1234567" is one digit short, and the g in
  // "abcdefg12" breaks the word before it reaches eight.
  EXPECT_EQ(MaskLog("код 0x80070005, handle DEADBEEF, 1234567 и abcdefg12"),
            "код ‹…›, handle ‹…›, 1234567 и abcdefg12");
  EXPECT_EQ(MaskLog(""), "");
}

TEST(Mask, ExtraMembersKeepNumbersAndDropWhatDoesNotParse) {
  json::Ordered<json::Raw> extra;
  // The member's own name is an address as well, so this covers names, nested strings and array
  // items. 1.50 must keep its final zero, which it would lose if it were written back from a
  // floating-point number.
  extra.emplace_back("10.0.0.7", *json::Raw::From(R"({"gw":"10.0.0.1","n":1.50,"list":["::1","192.168.0.9"]})"));
  // Too large for a signed 64-bit integer and too long for a double to hold exactly, so it comes
  // back intact only if the number's text is kept.
  extra.emplace_back("plain", *json::Raw::From("12345678901234567890"));
  // An empty raw value, which is skipped before any parsing.
  extra.emplace_back("broken", json::Raw());
  auto out = maskExtra(extra, [](std::string_view s) { return MaskText(s); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "x.x.x.x");
  EXPECT_EQ(out[0].second.text(), R"({"gw":"x.x.x.x","n":1.50,"list":["::1","x.x.x.x"]})");
  EXPECT_EQ(out[1].second.text(), "12345678901234567890");
  // With no members fn has nothing to work on, and the result is empty.
  EXPECT_TRUE(maskExtra({}, [](std::string_view) { return std::string("x"); }).empty());
}

TEST(Mask, MaskerKeepsOnlyPrivateValuesWorthHiding) {
  // Three of the six are kept: the second "иван" repeats the first without case, "A" is a single
  // character and "Home" is a common word. The host's spaces are trimmed.
  Masker m = newMasker({{"host", "  DESKTOP-7QX  "},
                        {"user", "Иван"},
                        {"user", "иван"},
                        {"wifi", "A"},
                        {"wifi", "Home"},
                        {"wifi", "Кафе Уют 5G"}});
  ASSERT_EQ(m.values().size(), 3u);
  // Both this name and "DESKTOP-7QX" have 11 characters; bytes decide, 18 against 11, as Cyrillic
  // letters take two each.
  EXPECT_EQ(m.values()[0].value, "Кафе Уют 5G");  // longest first
  // Case differs from the stored values in two places and they are still found. "Иванов" stays
  // because a letter follows the match, "home" because it was not kept.
  EXPECT_EQ(m("ИВАН на desktop-7qx в сети Кафе Уют 5G, Иванов и home"),
            "‹пользователь› на ‹компьютер› в сети ‹сеть›, Иванов и home");
  // The default masking still applies.
  EXPECT_EQ(m("Иван 10.0.0.1"), "‹пользователь› x.x.x.x");
}

TEST(Mask, SafeHopsShowOnlyPublicAddressesPastTheFirstTwo) {
  EXPECT_EQ(
      safeHops({"1:192.168.1.1", "2:203.0.113.1", "03:203.0.113.2", "4:*", "5:10.1.1.1", "6:2001:db8::1", "65:8.8.8.8",
                "0:8.8.8.8", "x:8.8.8.8", "7:100.64.0.1", "8"}),
      (std::vector<std::string>{"1:hidden", "2:hidden", "3:203.0.113.2", "4:*", "5:hidden", "6:hidden", "7:hidden"}));
}

TEST(Mask, ReportMaskingWalksEveryTextAndKeepsIdentifiers) {
  ipc::Report r;
  // The id would be altered by the log layer, which hides its twelve hexadecimal digits, but it
  // has to come through as it is.
  r.id = "r-0123456789ab";
  r.summary = "шлюз 192.168.0.1";
  r.findings.push_back({.id = "dns.hosts", .severity = "warn", .title = "C:\\Users\\ivan", .detail = "10.0.0.2"});
  r.checks.push_back({.id = "net.gw",
                      .group = "net",
                      .groupTitle = "fe80::2",
                      .title = "t",
                      .ok = true,
                      .detail = "aa:bb:cc:dd:ee:ff"});
  ipc::LongReport lr;
  // The link is hidden because the long part also goes through sendMask; the masker alone would
  // leave it. The hop is past the second, so it is its private address that hides it.
  lr.rows.push_back(
      {.sec = "PATH", .target = "vless://x@h", .out = "ok", .detail = "10.9.9.9", .hops = {"3:10.0.0.1"}});
  r.longReport = lr;
  r.connLog = ipc::ConnLog{.lines = {"user@example.com 10.2.2.2"}};
  MaskReport(&r);
  EXPECT_EQ(r.id, "r-0123456789ab");
  EXPECT_EQ(r.summary, "шлюз x.x.x.x");
  EXPECT_EQ(r.findings[0].id, "dns.hosts");
  EXPECT_EQ(r.findings[0].title, "C:\\Users\\‹пользователь›");
  EXPECT_EQ(r.findings[0].detail, "x.x.x.x");
  EXPECT_EQ(r.checks[0].groupTitle, "x:x::x");
  EXPECT_EQ(r.checks[0].detail, "‹MAC›");
  EXPECT_EQ(r.longReport->rows[0].target, "‹ссылка›");
  EXPECT_EQ(r.longReport->rows[0].detail, "x.x.x.x");
  EXPECT_EQ(r.longReport->rows[0].hops, std::vector<std::string>{"3:hidden"});
  EXPECT_EQ(r.connLog->lines[0], "‹почта› x.x.x.x");
  // A null report is accepted and does nothing.
  MaskReport(nullptr);
}

}  // namespace
}  // namespace doctor::mask

namespace doctor::mask {
namespace {

TEST(Mask, LongReportIsFittedUnderItsLimit) {
  ipc::Report r;
  r.id = "r";
  r.longReport = ipc::LongReport{.status = "done"};
  for (int i = 0; i < 40; ++i) {
    // Equal rows make the savings easy to follow: a detail frees 112 bytes and a hops list 21, its
    // 13 encoded bytes and 8 for the name and comma.
    r.longReport->rows.push_back({.sec = "RAW_CORE",
                                  .target = "t" + std::to_string(i),
                                  .out = "ok",
                                  .detail = std::string(100, 'd'),
                                  .hops = {"1:*", "2:*"}});
  }
  size_t whole = json::Encode(r).size();
  ipc::Report small = r;
  // The limit equals the size, which still counts as fitting.
  fitLong(small, whole, {});  // fits already: nothing changes
  EXPECT_FALSE(small.longReport->truncated);

  // At 112 bytes a detail, covering 1000 bytes takes about nine or ten rows from the end, far from
  // the first one.
  size_t limit = whole - 1000;
  fitLong(r, limit, {});
  EXPECT_TRUE(r.longReport->truncated);
  EXPECT_LE(json::Encode(r).size(), limit);
  EXPECT_EQ(r.longReport->rows.size(), 40u);  // details alone paid for it
  EXPECT_TRUE(r.longReport->rows.back().detail.empty());
  EXPECT_FALSE(r.longReport->rows.front().detail.empty());

  // The last rows have no details left, so they give up their hops first, before the cut moves on
  // to rows further up.
  limit = json::Encode(r).size() - 300;
  fitLong(r, limit, {});
  EXPECT_LE(json::Encode(r).size(), limit);
  EXPECT_EQ(r.longReport->rows.size(), 40u);  // then the hops
  EXPECT_TRUE(r.longReport->rows.back().hops.empty());
  EXPECT_FALSE(r.longReport->rows.front().hops.empty());

  // Smaller than the report without any rows, so the rows run out before the excess does and the
  // call still ends.
  fitLong(r, 10, {});  // then whole rows, as long as any are left
  EXPECT_TRUE(r.longReport->rows.empty());
}

}  // namespace
}  // namespace doctor::mask
