// The tray's reading of statuses, its look table, the cleaned server name and the icon variants.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "desktop/src/tray/look.hpp"
#include "desktop/src/tray/status.hpp"

namespace tray {
namespace {

// Dereferences the parse result unchecked, so the texts given here must be valid JSON; only their
// fit to the record is under test.
StatusLite read(std::string_view text) { return ReadStatus(*json::Parse(text)); }

TEST(StatusLite, ReadsWhatFitsAndEmptiesOnAnyMisfit) {
  // rxBytes is a member the reader does not know; it must be ignored without emptying the rest.
  auto s = read(R"({"state":"connected","mode":"proxy","httpProxy":"127.0.0.1:10809","loggedIn":true,"rxBytes":5})");
  EXPECT_EQ(s.state, "connected");
  EXPECT_TRUE(s.loggedIn);
  EXPECT_FALSE(s.expiry || s.autoOffer || s.error || s.portal || s.signedOut);

  EXPECT_EQ(read(R"({"autoOffer":null,"loggedIn":true})").autoOffer, std::nullopt);
  EXPECT_EQ(read(R"({"autoOffer":{}})").autoOffer, OfferLite{});
  EXPECT_EQ(read(R"(["connected","DE","tun",true])").profileName, "DE");

  // One misfit each: a fraction for an integer, a repeated name, null for a string, a string for a
  // boolean, an integer past int64_t, twelve positional members where eleven are the limit, and a
  // value that is no record. Where loggedIn is true it must be lost as well.
  for (auto bad : {R"({"state":"connected","expiry":{"endedAt":1.5},"loggedIn":true})",
                   R"({"state":"connected","state":"error"})", R"({"state":null,"loggedIn":true})",
                   R"({"loggedIn":"yes"})", R"({"expiry":{"graceUntil":9223372036854775808},"loggedIn":true})",
                   R"(["a","b","c",true,"","{}",null,"",null,null,null,1])", R"("connected")"}) {
    EXPECT_EQ(read(bad), StatusLite{}) << bad;
  }
  EXPECT_EQ(ReadStatus(json::Value()), StatusLite{});
}

TEST(StatusLite, SessionOnIgnoresErrorsThatEndTheAccount) {
  // No error record yet: the bare state "error" still counts as a session.
  StatusLite s{.state = "error"};
  EXPECT_TRUE(SessionOn(s));
  s.error = ErrorLite{"xray_failed"};
  EXPECT_TRUE(SessionOn(s));
  s.error = ErrorLite{"traffic_limit"};
  EXPECT_FALSE(SessionOn(s));
  EXPECT_FALSE(SessionOn({.state = "disconnecting"}));
}

TEST(TrayLook, FollowsTheRuleTable) {
  EXPECT_EQ(SelectLook(std::nullopt),
            (Look{"Orvanta VPN — служба не отвечает", "Служба не отвечает", false, Variant::kOrangeDot}));
  EXPECT_EQ(SelectLook(StatusLite{.state = "connected"}).toggleText, "Войти…");

  StatusLite ended{.state = "error", .loggedIn = true, .error = ErrorLite{"traffic_limit"}};
  // Grace with its traffic used up must look like an ended subscription, so the toggle offers
  // renewal instead of the failure text that the error state alone would give.
  ended.expiry = ExpiryLite{.state = "grace", .trafficOut = true};
  EXPECT_EQ(SelectLook(ended), (Look{"Orvanta VPN — Подписка закончилась · Продлить", "Подписка закончилась · Продлить",
                                     true, Variant::kRedDot}));

  StatusLite failed{.state = "error", .loggedIn = true, .error = ErrorLite{"xray_failed"}};
  EXPECT_EQ(SelectLook(failed), (Look{"Orvanta VPN — не подключилось", "Отключить", true, Variant::kRedDot}));

  StatusLite on{.state = "connected", .profileName = "🇩🇪 Germany | Fast ⚡", .loggedIn = true};
  EXPECT_EQ(SelectLook(on), (Look{"Orvanta VPN — подключено: Germany | Fast", "Отключить", true, Variant::kConnected}));
  on.state = "reconnecting";
  EXPECT_EQ(SelectLook(on).tooltip, "Orvanta VPN — восстанавливаем связь: Germany | Fast");
  // With restartFor set, the same "reconnecting" state gets another word: a restart that was asked
  // for reads differently from a lost connection.
  on.restartFor = "settings";
  EXPECT_EQ(SelectLook(on).tooltip, "Orvanta VPN — переподключаемся: Germany | Fast");
  EXPECT_EQ(SelectLook(StatusLite{.state = "disconnecting", .loggedIn = true}),
            (Look{"Orvanta VPN — отключаемся", "Отключаемся…", false, Variant::kFaded}));
  // An empty state, which is also what a misfit leaves behind, reads as disconnected once the user
  // is logged in.
  EXPECT_EQ(SelectLook(StatusLite{.state = "", .loggedIn = true}).tooltip, "Orvanta VPN — отключено");
}

TEST(TrayLook, DisplayNameCleansFlagsAndBypassWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"🇩🇪 Germany | Fast ⚡", "Germany | Fast"},
      {"Обход блокировок 2", "Мобильный интернет 2"},
      {"Белые списки", "Мобильный интернет"},
      {"DE (bypass, DPI)", "DE (Мобильный интернет, Мобильный интернет)"},
      {"Мобильный интернет обход", "Мобильный интернет"},
      {"🇳🇱⚡", ""},
      {"a\tb\x01  c", "a b c"},
  };
  // The cases also fix how replacements combine: two bypass words apart from each other are each
  // replaced, while one standing next to the mobile route's name does not double it. A name made
  // only of pictographs becomes empty, and controls turn into single spaces.
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.in), c.out) << c.in;
  std::string longName(70, 'x');
  EXPECT_EQ(DisplayName(longName), std::string(60, 'x'));
  EXPECT_EQ(TooltipText("подключено", ""), "Orvanta VPN — подключено");
}

TEST(TrayIcon, VariantsFadeGreyAndDot) {
  // An opaque white square, so that any change of colour or alpha comes from the variant alone.
  shell::Rgba base{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (size_t i = 0; i < base.pixels.size(); i += 4) {
    base.pixels[i] = 255, base.pixels[i + 1] = 255, base.pixels[i + 2] = 255, base.pixels[i + 3] = 255;
  }
  base.pixels[0] = base.pixels[1] = base.pixels[2] = 0;  // one black pixel in the top-left corner
  EXPECT_EQ(IconVariant(base, 0), base);
  // Fading scales alpha to 60 percent: 255 becomes 153. Variant 7 does not exist and must give the
  // same.
  EXPECT_EQ(IconVariant(base, 1).pixels[3], 153);
  EXPECT_EQ(IconVariant(base, 7).pixels[3], 153);
  auto grey = IconVariant(base, 2);
  // Grey squeezes brightness into a narrow band: the black pixel rises to 95 and the white one
  // next to it, at byte 4, falls to 175.
  EXPECT_EQ(grey.pixels[0], 95);
  EXPECT_EQ(grey.pixels[4], 175);
  // Returns a pointer into the image it is given. With a temporary, as in the last check, it is
  // valid only until the end of that full expression.
  auto pixel = [](const shell::Rgba& img, int x, int y) { return &img.pixels[(y * 32 + x) * 4]; };
  auto red = IconVariant(base, 3);
  // The dot's centre is 24.46 on both axes. Pixel (28, 28) is 3.54 off on each, about 5.0 away and
  // so inside 7.04; (16, 24) is 8.46 to the left and keeps the 175 of the grey icon beneath.
  EXPECT_EQ(pixel(red, 28, 28)[0], 255);
  EXPECT_EQ(pixel(red, 28, 28)[1], 77);
  EXPECT_EQ(pixel(red, 24, 24)[1], 77);  // inside the radius of 7.04 around (24.46, 24.46)
  EXPECT_EQ(pixel(red, 16, 24)[1], 175);
  EXPECT_EQ(pixel(red, 31, 31)[1], 175);  // the corner lies outside the circle
  // The orange dot covers the same place as the red one and is told apart here by its green
  // channel, 154 against 77.
  EXPECT_EQ(pixel(IconVariant(base, 4), 28, 28)[1], 154);
}

}  // namespace
}  // namespace tray
