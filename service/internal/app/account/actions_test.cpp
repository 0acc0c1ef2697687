// Account actions against the lab's backend: rename, the cabinet links, support, and who may use them.
#include "service/internal/app/account/actions.hpp"

#include "service/internal/app/account/lab_test.hpp"

namespace app {
namespace {

// A caller at the console, unelevated, of the given user.
peer::Info user(std::string sid) {
  // The tests vary the user's SID, which is what ownership is matched by. Elevation is not set
  // here; a test that needs an elevated caller sets it on a copy.
  peer::Info p;
  p.Local = false;
  p.Known = true;
  p.PID = 4242;
  p.Session = 1;
  p.User = std::move(sid);
  p.Admin = true;  // may manage; rights to the account follow the owner
  return p;
}

TEST_F(AccountLab, RenameMakesTheRoundTrip) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  // This read also fills the cache, so that the rename below has a record to update.
  ASSERT_EQ(member(call(*s, "account"), "deviceName"), "ОФИС");

  // 51 characters are one over the limit. The refusal must come before the backend is asked, hence
  // the count of zero requests below, which has to be checked before the first accepted rename.
  EXPECT_EQ(call(*s, "device.rename", R"({"name":")" + std::string(51, 'x') + R"("})").error->message,
            "Название длиннее 50 символов. Сократите его.");
  EXPECT_EQ(labctl::Requests("api.orvanta.test", "/client/v1/device-name")->size(), 0u);

  // Pairing and the first read may have published events already; only those after this mark count
  // for the rename.
  size_t before = rec_.events().size();
  // The raw name has 53 characters and is accepted, because the three trailing spaces are trimmed
  // before the count.
  auto renamed = call(*s, "device.rename", R"({"name":")" + std::string(50, 'y') + R"(   "})");
  EXPECT_EQ(member(renamed, "deviceName"), std::string(50, 'y'));
  EXPECT_EQ(member(call(*s, "account"), "deviceName"), std::string(50, 'y'));
  bool published = false;
  auto events = rec_.events();
  for (size_t i = before; i < events.size(); ++i) {
    published |= events[i].first == "account" && events[i].second.find(std::string(50, 'y')) != std::string::npos;
  }
  // Asks for at least one "account" event with the new name, not for an exact number, so further
  // events do not break the test.
  EXPECT_TRUE(published);

  ASSERT_TRUE(labctl::Script(json::Object{{"host", "api.orvanta.test"},
                                          {"path", "/client/v1/device-name"},
                                          {"status", 404},
                                          {"body", R"({"ok":false,"error":"device_not_found"})"}}));
  // The code shows that DeviceRename handled the answer itself: the general translation would have
  // given "panel_unavailable".
  EXPECT_EQ(call(*s, "device.rename", R"({"name":"z"})").error->code, "device_not_found");
}

TEST_F(AccountLab, CabinetLinksAndTheRenewalFallback) {
  seed(kToken);
  auto s = start();
  // Paired without a caller, so no owner is stored. The checks at the end of this test depend on
  // that.
  pairLogin(*s, kToken, kLink);
  EXPECT_FALSE(member(call(*s, "renew.link"), "url").empty());

  const auto notFound = [](std::string_view path) {
    return labctl::Script(json::Object{{"host", "api.orvanta.test"},
                                       {"path", std::string("/client/v1") + std::string(path)},
                                       {"status", 404},
                                       {"body", R"({"ok":false,"error":"not_found"})"}});
  };
  // The renewal page must survive a cabinet endpoint that answers "not_found". The answer is
  // scripted again for the support page, which has no second endpoint and so must fail.
  ASSERT_TRUE(notFound("/cabinet-link"));
  EXPECT_FALSE(member(call(*s, "renew.link"), "url").empty());  // from /renew-link
  ASSERT_TRUE(notFound("/cabinet-link"));
  auto support = call(*s, "cabinet.link", R"({"open":"support"})");
  ASSERT_TRUE(support.error);
  EXPECT_EQ(support.error->code, "panel_unavailable");
  EXPECT_EQ(call(*s, "cabinet.link", R"({"open":"admin"})").error->code, "bad_params");

  // With no owner known the e-mail page is for elevated callers only; the others stay open.
  peer::Info someone = user("S-1-5-21-1-2-3-1001");
  // Refused by the strict rights check, before a token is looked up, although the service is
  // logged in.
  EXPECT_EQ(call(*s, "cabinet.link", R"({"open":"email"})", &someone).error->code, "no_token");
  EXPECT_FALSE(call(*s, "cabinet.link", R"({"open":"renew"})", &someone).error);
}

TEST_F(AccountLab, TheOwnerAloneUsesTheAccount) {
  seed(kToken);
  auto s = start();
  peer::Info owner = user("S-1-5-21-1-2-3-1001");
  // Passing the caller makes this user the owner of the login.
  pairLogin(*s, kToken, kLink, false, &owner);
  peer::Info other = user("S-1-5-21-1-2-3-1002");
  // The same foreign user, differing from `other` in elevation alone, so a different result can
  // come only from that.
  peer::Info elevated = other;
  elevated.Elevated = true;

  EXPECT_FALSE(call(*s, "support.get", "", &owner).error);
  EXPECT_FALSE(call(*s, "cabinet.link", R"({"open":"email"})", &owner).error);
  for (const char* method : {"support.get", "renew.link"}) {
    EXPECT_EQ(call(*s, method, "", &other).error->code, "not_admin") << method;
    EXPECT_FALSE(call(*s, method, "", &elevated).error) << method;
  }
  EXPECT_EQ(call(*s, "cabinet.link", R"({"open":"email"})", &other).error->code, "not_admin");
  // The owner survives a restart.
  s.reset();
  s = start();
  EXPECT_EQ(call(*s, "support.get", "", &other).error->code, "not_admin");
}

TEST_F(AccountLab, SupportMakesTheRoundTripOnce) {
  seed(kToken);
  auto s = start();
  pairLogin(*s, kToken, kLink);
  // No ticket yet is a success with null, not an error.
  EXPECT_EQ(call(*s, "support.get").result.text(), R"({"ticket":null})");
  // The JSON escape becomes a real line break, and trimming leaves nothing of the text.
  EXPECT_EQ(call(*s, "support.send", R"({"text":"  \n "})").error->message, "Напишите сообщение.");
  EXPECT_EQ(call(*s, "support.send", R"({"text":")" + std::string(2001, 'a') + R"("})").error->code, "bad_params");

  // Exactly at the limit, where the 2001 characters above were one too many.
  auto sent = call(*s, "support.send", R"({"text":")" + std::string(2000, 'a') + R"("})");
  EXPECT_NE(member(sent, "ticket").find(std::string(2000, 'a')), std::string::npos);
  EXPECT_NE(member(call(*s, "support.get"), "ticket").find(std::string(2000, 'a')), std::string::npos);

  // A message is sent once, also when the backend cannot be reached. The lab keeps the account meanwhile: a reset
  // would forget its token, and any backend call of the service in that moment would drop it as refused.
  auto before = labctl::Requests("api.orvanta.test", "/client/v1/support");
  // The calls above already used this path, so the test compares the counts before and after
  // instead of expecting a fixed number.
  ASSERT_TRUE(before);
  // Limited to POST, so the scripted failure is meant for sending and not for reading the ticket.
  ASSERT_TRUE(labctl::Script(
      json::Object{{"host", "api.orvanta.test"}, {"path", "/client/v1/support"}, {"method", "POST"}, {"status", 502}}));
  EXPECT_EQ(call(*s, "support.send", R"({"text":"привет"})").error->code, "panel_unavailable");
  auto after = labctl::Requests("api.orvanta.test", "/client/v1/support");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size() + 1);
}

TEST(FitTicket, KeepsTheNewestMessagesUnderTheLimit) {
  clientapi::Ticket t{7, "open", {}};
  // At least 10,000,000 bytes of text against a limit of 3,145,728, so a cut is certain. The ids
  // rise with age order, the newest being 9999.
  for (int i = 0; i < 10000; ++i) t.Messages.push_back({i, "user", std::string(1000, 'm'), {}});
  auto fitted = TicketIPC(t);
  ASSERT_TRUE(fitted);
  ASSERT_FALSE(fitted->messages.empty());
  EXPECT_LT(fitted->messages.size(), 10000u);
  EXPECT_EQ(fitted->messages.back().id, 9999);
  // Measures the real encoding, not the estimate: it fails if the frame and the shares in
  // FitTicket are ever counted too low.
  EXPECT_LE(json::Encode(*fitted).size(), 3u * 1024 * 1024);

  ipc::SupportTicket small{1, "open", {{1, "support", "ok", 5}}};
  EXPECT_EQ(FitTicket(small, 3 * 1024 * 1024), 0u);
  // The limit of 10 is below the frame of 256 bytes alone, so even the only message goes. The call
  // before left the ticket as it was.
  EXPECT_EQ(FitTicket(small, 10), 1u);
  EXPECT_TRUE(small.messages.empty());
  EXPECT_FALSE(TicketIPC(std::nullopt));
}

}  // namespace
}  // namespace app
