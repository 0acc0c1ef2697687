// The games channel's status texts, and what they must never show.
#include "service/internal/awg/status.hpp"

#include <gtest/gtest.h>

namespace awg {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Pins the status texts letter by letter, so a change of wording, order or spacing in them fails
// here. The cases go from default records to filled ones: zero reasons vanish, server flags are
// counted, delays are cut to whole milliseconds. The last one checks that the bridge's login is
// absent however its address is printed.
TEST(GamesStatus, AStoppedManagerSelectsNothing) {
  Status s;
  EXPECT_EQ(s.String(),
            "AmneziaWG: мост false, туннелей 0, поднято 0, выбран нет, выводится 0, сейчас TCP 0 / UDP 0, туннелем "
            "TCP 0 / UDP 0, запасным TCP 0 / UDP 0, UDP переведено 0, отказов 0, неверный вход 0, отброшено 0, не "
            "соединилось 0, вытеснено UDP 0, байт 0/0");
  EXPECT_EQ(s.BridgeSummary(), "");
}

TEST(GamesStatus, CountsServersAndNamesOnlyNonZeroReasons) {
  Status s;
  s.Running = true;
  // The first server has a Name but no label, which is why the channel text says №1 and not "?".
  // The second adds to the draining count but not to those that are up.
  s.Servers = {{.Label = "", .Name = "№1", .Up = true, .Selected = true},
               {.Label = "Франкфурт", .Name = "Франкфурт", .Draining = true}};
  // Totals and reasons are set separately because the texts print both as given and never add the
  // reasons up.
  s.Refused = 3, s.RefusedAddr = 3, s.DialFailed = 1, s.DialTimeout = 1;
  s.Dropped = 2, s.DroppedFrag = 2, s.RxBytes = 10, s.TxBytes = 20;
  EXPECT_EQ(s.String(),
            "AmneziaWG: мост true, туннелей 2, поднято 1, выбран №1, выводится 1, сейчас TCP 0 / UDP 0, туннелем "
            "TCP 0 / UDP 0, запасным TCP 0 / UDP 0, UDP переведено 0, отказов 3 (адрес не годится 3), неверный вход "
            "0, отброшено 2 (дробленых 2), не соединилось 1 (недоступен или время вышло 1), вытеснено UDP 0, байт "
            "10/20");
  // Refused and DialFailed still sum to 4, so the summary is not empty and prints its zero drops
  // without a share.
  s.Dropped = s.DroppedFrag = 0;
  EXPECT_EQ(s.BridgeSummary(),
            "отказов 3 (адрес не годится 3), не соединилось 1 (недоступен или время вышло 1), отброшено 0");
  s.Dropped = 5, s.DroppedFrag = 4, s.UDPEvicted = 1;
  EXPECT_EQ(s.BridgeSummary(),
            "отказов 3 (адрес не годится 3), не соединилось 1 (недоступен или время вышло 1), отброшено 5 (из них "
            "дробленых 4), вытеснено тихих UDP-сеансов 1");
}

TEST(GamesStatus, ServerTextTruncatesDelaysAndRoundsLoss) {
  ServerStatus s{.Label = "Москва",
                 .Up = true,
                 .RTT = microseconds(42900),
                 .Jitter = microseconds(3999),
                 .Samples = 7,
                 .Loss = 0.25};
  EXPECT_EQ(fmt::format("{}", s),
            "Москва: поднят true, выбран false, выводится false, задержка 42 мс ± 3, потери 25%, замеров 7");
  EXPECT_EQ(ServerStatus{}.String(),
            "?: поднят false, выбран false, выводится false, задержка 0 мс ± 0, потери 0%, замеров 0");
}

TEST(GamesStatus, TheBridgesLoginIsNeverPrinted) {
  // Runs of 32 equal letters do not occur in the fixed wording, so finding one would mean that the
  // login was printed.
  Proxy p{*net::Endpoint::Parse("127.0.0.1:40123"), std::string(32, 'a'), std::string(32, 'b')};
  std::string text = fmt::format("{} {}", p, p.String());
  EXPECT_EQ(p.String(), "мост SOCKS5 на порту 40123 (логин и пароль скрыты)");
  EXPECT_EQ(text.find(p.User), std::string::npos);
  EXPECT_EQ(text.find(p.Pass), std::string::npos);
  EXPECT_EQ(nz({{"a", "0"}, {"b", "10"}, {"c", "00"}}), " (b 10, c 00)");
}

}  // namespace
}  // namespace awg
