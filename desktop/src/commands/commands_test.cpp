// The commands' rules, the autostart table and the notices.
#include <gtest/gtest.h>

#include "desktop/src/commands/autostart.hpp"
#include "desktop/src/commands/notices.hpp"
#include "desktop/src/commands/rules.hpp"
#include "os/files/files.hpp"

namespace commands {
namespace {

const std::vector<std::string> kHosts = {"app.orvanta.test", "orvanta.test"};

TEST(ServiceLinks, OnlyTheWebApplicationOnOurHosts) {
  for (auto ok :
       {"https://app.orvanta.test/webapp", "https://app.orvanta.test/webapp/", "https://APP.orvanta.test/webapp?x=1",
        "https://orvanta.test/webapp#pay", "https://app.orvanta.test/webapp/x?next=../y"}) {
    EXPECT_TRUE(LinkAllowed(ok, kHosts)) << ok;
  }
  for (auto bad :
       {"https://app.orvanta.test/webapps", "https://app.orvanta.test/WEBAPP", "https://app.orvanta.test/other",
        "https://app.orvanta.test", "https://app.orvanta.test:443/webapp", "https://u@app.orvanta.test/webapp",
        "https://evil.test/webapp", "https://app.orvanta.test/webapp/../x", "https://app.orvanta.test/webapp/./x",
        "https://app.orvanta.test/webapp/%2E%2E/x", "https://app.orvanta.test/webapp/a%5Cb",
        "https://app.orvanta.test/webapp/a b", "https://app.orvanta.test/webapp/\ta",
        "https://app.orvanta.test/webapp/\xC2\xA0", "https://app.orvanta.test/webapp/\"",
        "http://app.orvanta.test/webapp", "https://.app.orvanta.test/webapp"}) {
    EXPECT_FALSE(LinkAllowed(bad, kHosts)) << bad;
  }
  std::string tooLong = "https://app.orvanta.test/webapp/" + std::string(2049 - 32, 'a');
  ASSERT_EQ(tooLong.size(), 2049u);
  EXPECT_FALSE(LinkAllowed(tooLong, kHosts));
}

TEST(DoctorActions, TheActionRule) {
  for (auto ok : {"proxy.clear", "route.stale.remove", "a", "winsock.reset"}) EXPECT_TRUE(DoctorActionOk(ok)) << ok;
  for (auto bad : {"", ".a", "a.", "a..b", "Proxy.clear", "proxy_clear", "proxy clear"}) {
    EXPECT_FALSE(DoctorActionOk(bad)) << bad;
  }
  EXPECT_TRUE(DoctorActionOk(std::string(64, 'a')));
  EXPECT_FALSE(DoctorActionOk(std::string(65, 'a')));
}

TEST(ReportNames, CleanedAndCut) {
  EXPECT_EQ(ReportFileName("отчёт: 12/05?.txt"), "отчёт 1205.txt");
  EXPECT_EQ(ReportFileName("   "), "OrvantaVPN-otchet.txt");
  EXPECT_EQ(ReportFileName("/\\/"), "OrvantaVPN-otchet.txt");
  EXPECT_EQ(ReportFileName(" a.txt "), " a.txt ");
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "ж";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "ж";
  EXPECT_EQ(ReportFileName(letters), hundred);
}

TEST(WindowLog, MaskedText) {
  std::string mixed = "abc123" + std::string(34, 'x');  // 40 characters of letters and digits
  EXPECT_EQ(MaskLogText("key " + mixed + " end"), "key abc1… end");
  std::string letters(40, 'y');
  EXPECT_EQ(MaskLogText(letters), letters);
  EXPECT_EQ(MaskLogText("a\r\nb\tc"), "a \n    b\tc");
  EXPECT_EQ(MaskLogText("(\"" + mixed + "\")"), "(\"abc1…\")");
  EXPECT_EQ(MaskLogText(std::string(10000, 'z')).size(), 8192u);
}

// The size was taken before the read; another program may have cut the file in between.
TEST(WindowLog, TheTailIsTakenFromWhatWasRead) {
  EXPECT_FALSE(WindowLogTail(""));
  EXPECT_FALSE(WindowLogTail(std::string(100, 'x')));
  EXPECT_FALSE(WindowLogTail(std::string(262144, 'x')));
  auto tail = WindowLogTail(std::string(200000, 'a') + "\n" + std::string(100000, 'b'));
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, std::string(100000, 'b'));  // from the line that begins inside the kept part
  EXPECT_EQ(WindowLogTail(std::string(300000, 'c'))->size(), 131072u);
}

// The Run value is read as text whatever string type it was written with; any other type is refused.
TEST(Autostart, TheRunValueAsText) {
  auto utf16 = [](std::u16string_view text) {
    std::string bytes;
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes;
  };
  const std::u16string path = u"\"C:\\Программы\\OrvantaVPN.exe\" --hidden";
  const std::string want = "\"C:\\Программы\\OrvantaVPN.exe\" --hidden";
  EXPECT_EQ(*RunValueText({1, utf16(path + u'\0')}), want);
  EXPECT_EQ(*RunValueText({2, utf16(path)}), want);
  EXPECT_EQ(*RunValueText({7, utf16(path + u'\0' + u"x" + u'\0' + u'\0')}), want + "\nx");
  EXPECT_EQ(*RunValueText({7, utf16(u"\0\0")}), "");
  auto dword = RunValueText({4, std::string("\x01\0\0\0", 4)});
  ASSERT_FALSE(dword);
  EXPECT_TRUE(dword.error().Is(base::errc::kUnsupported));
}

TEST(Autostart, TheDecisionTable) {
  const std::string ok = "\"C:\\OrvantaVPN.exe\" --hidden";
  const std::optional<std::string> same = ok, other = std::string("\"D:\\old.exe\" --hidden"), none;
  using A = Approval;
  using R = RunAction;
  struct Case {
    bool want;
    std::optional<bool> requested;
    std::optional<std::string> run;
    Approval approval;
    AutostartDecision decision;
  } cases[] = {
      {true, std::nullopt, same, A::kDisabled, {R::kNothing, false}},
      {true, std::nullopt, same, A::kEnabled, {R::kNothing, std::nullopt}},
      {true, std::nullopt, other, A::kNone, {R::kWrite, std::nullopt}},
      {true, std::nullopt, none, A::kDisabled, {R::kWrite, std::nullopt}},
      {true, false, same, A::kDisabled, {R::kWrite, std::nullopt}},
      {false, std::nullopt, none, A::kEnabled, {R::kNothing, std::nullopt}},
      {false, std::nullopt, same, A::kEnabled, {R::kNothing, true}},
      {false, std::nullopt, same, A::kDisabled, {R::kNothing, std::nullopt}},
      {false, std::nullopt, same, A::kNone, {R::kRemove, std::nullopt}},
      {false, true, none, A::kNone, {R::kRemove, std::nullopt}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(DecideAutostart(c.want, c.requested, c.run, ok, c.approval), c.decision) << "row " << i;
  }
  EXPECT_EQ(ApprovalOf(std::nullopt), A::kNone);
  EXPECT_EQ(ApprovalOf(std::string()), A::kNone);
  EXPECT_EQ(ApprovalOf(std::string("\x02\x00", 2)), A::kEnabled);
  EXPECT_EQ(ApprovalOf(std::string("\x03\x00", 2)), A::kDisabled);
}

tray::StatusLite grace(int64_t endedAt, int64_t graceUntil) {
  tray::StatusLite s{.loggedIn = true};
  s.expiry = tray::ExpiryLite{.state = "grace", .endedAt = endedAt, .graceUntil = graceUntil};
  return s;
}

// The record as read: a member missing or null is absent; a file that is not such a record, even in one member, is
// the empty record.
TEST(SubscriptionNotices, TheRecordAsRead) {
  std::string dir =
      files::Join(files::TempDir(), "notices-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  ASSERT_TRUE(files::CreateDirs(dir));
  std::string path = files::Join(dir, "notices.json");
  const std::pair<std::string, Seen> cases[] = {
      {R"({"grace":5,"ended":null})", {5, std::nullopt}},
      {R"({"ended":7})", {std::nullopt, 7}},
      {R"({"grace":5,"ended":7,"later":"x"})", {5, 7}},
      {R"({"grace":"5","ended":7})", {}},
      {R"({"grace":5,"ended":1.5})", {}},
      {R"({"grace":5,"ended":99999999999999999999})", {}},
      {R"([5,7])", {}},
      {R"({"grace":5)", {}},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(files::WriteFile(path, text));
    EXPECT_EQ(ReadSeen(path), want) << text;
  }
  EXPECT_EQ(ReadSeen(files::Join(dir, "none.json")), Seen{});
  (void)files::RemoveAll(dir);
}

TEST(SubscriptionNotices, OncePerEndAcrossStates) {
  const int64_t t = 1'800'000'000;
  Seen seen, next;
  auto notice = SubscriptionNotice(grace(t, t + 3 * 86400 + 10), t, seen, &next);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->body,
            "Ещё 4 дня работают два сервера с лимитом 1 ГБ. Продлите подписку, чтобы вернуть все серверы.");
  EXPECT_EQ(EncodeSeen(next), "{\"grace\":" + std::to_string(t) + ",\"ended\":null}");
  seen = next;
  auto traffic = grace(t, t + 86400);
  traffic.expiry->trafficOut = true;
  EXPECT_FALSE(SubscriptionNotice(traffic, t, seen, &next));  // one grace-type notice per end
  traffic.expiry->state = "ended";
  auto off = SubscriptionNotice(traffic, t, seen, &next);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->title, "Серверы Orvanta VPN отключены");
  EXPECT_EQ(next, (Seen{t, t}));
  EXPECT_FALSE(SubscriptionNotice(grace(t, t + 86400), t, next, &next));

  EXPECT_EQ(SubscriptionNotice(grace(t, t - 5), t, {}, &next)->body,
            "Пока работают два сервера с лимитом 1 ГБ. Продлите подписку, чтобы вернуть все серверы.");
  EXPECT_FALSE(SubscriptionNotice(grace(0, 0), t, {}, &next));
  auto waiting = grace(t, t + 86400);
  waiting.expiry->graceWait = true;
  EXPECT_FALSE(SubscriptionNotice(waiting, t, {}, &next));

  const std::pair<int64_t, std::string_view> words[] = {{1, "день"},  {2, "дня"},  {5, "дней"},  {11, "дней"},
                                                        {21, "день"}, {22, "дня"}, {111, "дней"}};
  for (auto [days, word] : words) EXPECT_EQ(DayWord(days), word) << days;
}

TEST(ServerNotices, OncePerServerInTenMinutesUnlessWatched) {
  Offers offers;
  tray::StatusLite s{.loggedIn = true};
  s.autoOffer = tray::OfferLite{"a", "🇳🇱 Нидерланды  01"};
  EXPECT_FALSE(offers.Next(s, 1000, true));   // watched: remembered, not shown
  EXPECT_FALSE(offers.Next(s, 1001, false));  // the same offer again
  tray::StatusLite none{.loggedIn = true};
  EXPECT_FALSE(offers.Next(none, 1002, false));
  auto shown = offers.Next(s, 1003, false);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->body,
            "Сервер «Нидерланды 01» не отвечает. Откройте Orvanta VPN: можно подождать или перейти на «Авто».");
  EXPECT_FALSE(offers.Next(none, 1004, false));
  EXPECT_FALSE(offers.Next(s, 1500, false));  // within ten minutes of the notice
  EXPECT_FALSE(offers.Next(none, 1600, false));
  EXPECT_TRUE(offers.Next(s, 1603, false));
  tray::StatusLite flag{.loggedIn = true};
  flag.autoOffer = tray::OfferLite{"b", "🇳🇱"};
  EXPECT_EQ(offers.Next(flag, 1604, false)->body,
            "Выбранный сервер не отвечает. Откройте Orvanta VPN: можно подождать или перейти на «Авто».");
}

}  // namespace
}  // namespace commands
