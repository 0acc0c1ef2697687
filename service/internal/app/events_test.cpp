// The connection-event narrative: nothing at all where the reduced flavour is off, the entries a run of statuses
// gives, the hidden servers, and the drops check with its word forms.
#include "service/internal/app/events.hpp"

#include <gtest/gtest.h>

#include "service/internal/app/diag/device_test.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Runs a whole Service on a hand-set clock and a scratch folder, but feeds statuses straight to
// the journal under the state lock, so a test decides exactly which changes it sees.
struct EventsFixture {
  explicit EventsFixture(bool lite) {
    clock.SetWall(text::WallTime(std::chrono::seconds(1798768800)));  // 2027-01-01 02:00:00 UTC
    Deps d;
    d.Version = "0.4.8";
    d.DataDir = dir.path();
    d.Now = &clock;
    d.Limits.DoctorLite = lite;
    if (lite) d.Lite = device.platform();
    // Both functions hand the bytes back unchanged, so no platform protection is needed in the
    // tests.
    d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
    d.Unprotect = d.Protect;
    s = Service::New(nullptr, std::move(d)).value();
  }

  // Route, expiry and error stay at their defaults, so this overload following a status with a
  // mobile route would also record the return to normal servers.
  void note(std::string_view state, std::string id = "", std::string name = "") {
    ipc::Status st;
    st.state = state;
    st.profileId = std::move(id);
    st.profileName = std::move(name);
    note(st);
  }
  void note(const ipc::Status& st) {
    s->WithLock([&](const StateLock& lock) { s->eventJournal().NoteStatusLocked(lock, st); });
  }
  // Gives an empty list both for no journal and for an empty one; a test that must tell them apart
  // asks ForReport itself.
  std::vector<std::string> lines() {
    auto log = s->eventJournal().ForReport();
    return log ? log->lines : std::vector<std::string>{};
  }

  // The service is declared after these members and so destroyed before them, which matters
  // because it holds a pointer to the clock.
  Scratch dir;
  base::ManualClock clock;
  fakeDevice device;
  std::unique_ptr<Service> s;
};

TEST(Events, WithoutTheReducedFlavourNothingIsKept) {
  EventsFixture f(false);
  f.note("disconnected");
  f.note("connecting", "nl-1", "🇳🇱 Амстердам");
  f.note("connected", "nl-1", "🇳🇱 Амстердам");
  f.note("disconnected");
  f.s->OnNetworkChange();
  f.s->Close();
  // Looked for only after Close, so that a file written as late as the shutdown would be noticed
  // too.
  EXPECT_FALSE(files::Exists(f.dir.path() + "/events.jsonl"));
  EXPECT_FALSE(f.s->eventJournal().ForReport());
  ipc::Report r;
  f.s->eventJournal().AddCheck(r, 180);
  EXPECT_TRUE(r.checks.empty());
}

TEST(Events, AStatusRunTellsItsStory) {
  EventsFixture f(true);
  f.note("disconnected");  // the first status after the start only sets the note
  f.note("connecting", "nl-1", "🇳🇱 Амстердам");
  f.note("connected", "nl-1", "🇳🇱 Амстердам");
  f.note("reconnecting", "nl-1", "🇳🇱 Амстердам");
  f.note("connected", "nl-1", "🇳🇱 Амстердам");
  // The state does not change here, only the id, so a "server" entry is expected and no "connect".
  f.note("connected", "de-1", "🇩🇪 Франкфурт");  // a live switch
  // A planned restart names its reason.
  f.s->WithLock([&](const StateLock& lock) { f.s->eventJournal().NoteRunEndLocked(lock, "настройки", true); });
  // Uses up the reason noted just before. The planned mark stays in the note, which is why the
  // next status reads "Подключились снова".
  f.note("reconnecting", "de-1", "🇩🇪 Франкфурт");
  f.note("connected", "de-1", "🇩🇪 Франкфурт");
  // "expired" is one of the account errors, so leaving "connected" this way gives a "disconnect"
  // entry, followed by the error itself.
  ipc::Status err;
  err.state = "error";
  err.error = ipc::ErrorInfo{"expired", "Подписка закончилась."};
  f.note(err);
  f.note("disconnected");
  // The clock stands still in this test, so all times are equal and the order of the lines alone
  // shows the sequence.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "2027-01-01 02:00:00Z start: Служба запущена, версия 0.4.8",
                           "2027-01-01 02:00:00Z connect: Подключаемся «Амстердам»",
                           "2027-01-01 02:00:00Z connect: Подключились «Амстердам»",
                           "2027-01-01 02:00:00Z drop: Связь оборвалась, переподключаемся «Амстердам»",
                           "2027-01-01 02:00:00Z connect: Связь восстановилась «Амстердам»",
                           "2027-01-01 02:00:00Z server: Сменили сервер: «Амстердам» → «Франкфурт»",
                           "2027-01-01 02:00:00Z connect: Перезапускаем подключение (настройки) «Франкфурт»",
                           "2027-01-01 02:00:00Z connect: Подключились снова «Франкфурт»",
                           "2027-01-01 02:00:00Z disconnect: VPN остановлен: подписка или аккаунт",
                           "2027-01-01 02:00:00Z error: Ошибка туннеля (expired): Подписка закончилась.",
                           "2027-01-01 02:00:00Z disconnect: Отключились после ошибки",
                       }));
  // Only the unplanned reconnect counts; the planned restart and the stop for the account do not.
  EXPECT_EQ(f.s->eventJournal().ForReport()->drops, 1);
  f.s->Close();
  auto file = files::ReadFile(f.dir.path() + "/events.jsonl", 1 << 20);
  ASSERT_TRUE(file);
  // Fixes the file format: one JSON object to a line, with the time in Unix seconds and the
  // members in this order.
  EXPECT_TRUE(file->starts_with(R"({"t":1798768800,"k":"start","m":"Служба запущена, версия 0.4.8"})"
                                "\n"))
      << *file;
}

TEST(Events, RoutesMarksExpiryAndHiddenServers) {
  EventsFixture f(true);
  f.note("disconnected");
  // The test puts no such profile in a cache, so the name alone has to hide the server.
  f.note("connecting", "kg-1", "🇰🇬 Бишкек");
  ipc::Status st;
  st.state = "connected";
  st.route = "mobile";
  st.mobileReason = "auto";
  st.restricted = true;
  st.expiry = ipc::ExpiryInfo{.state = "grace"};
  f.note(st);
  // An empty route is read as "normal", so clearing it is the return from the mobile route.
  st.route.clear();
  // The state is still "grace"; the flag alone must turn the noted value into "traffic".
  st.expiry->trafficOut = true;
  st.switchFailed = ipc::SwitchInfo{};
  f.note(st);
  // Expiry that disappears after having been set is told as a renewed subscription.
  st.expiry.reset();
  f.note(st);
  auto lines = f.lines();
  // Cuts the time stamp: "2027-01-01 02:00:00Z" is 20 characters, and the space after it is the
  // 21st.
  for (auto& l : lines) l = l.substr(21);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start: Служба запущена, версия 0.4.8",
                       "connect: Подключаемся",  // a server in Kyrgyzstan is never named
                       "connect: Подключились",
                       "mobile: Перешли на «Мобильный интернет»: сеть пропускает только российские сайты",
                       "net: Сеть пропускает только российские сайты",
                       "grace: Подписка закончилась, идут льготные дни",
                       "mobile: Вернулись на обычные серверы",
                       "server: Новый сервер не ответил, остались на прежнем",
                       "grace: Льготный трафик кончился",
                       "grace: Подписка действует (продлена)",
                   }));
}

TEST(Events, TheDropsCheckCountsAndSaysItInRussian) {
  // 12 and 111 cover the teens, alone and at the end of a larger number; 21, 22 and 104 show that
  // other large numbers follow their last digit.
  const struct {
    int64_t n;
    std::string_view noun, times;
  } words[] = {{1, "обрыв", "раз"},  {2, "обрыва", "раза"},  {5, "обрывов", "раз"},   {12, "обрывов", "раз"},
               {21, "обрыв", "раз"}, {22, "обрыва", "раза"}, {111, "обрывов", "раз"}, {104, "обрыва", "раза"}};
  for (const auto& w : words) {
    EXPECT_EQ(dropsNoun(w.n), w.noun) << w.n;
    EXPECT_EQ(timesWord(w.n), w.times) << w.n;
  }

  EventsFixture f(true);
  ipc::Report quiet;
  // The journal holds just the start entry now, so the check must pass and still be present.
  f.s->eventJournal().AddCheck(quiet, 0);
  ASSERT_EQ(quiet.checks.size(), 1u);
  EXPECT_EQ(quiet.checks[0].detail, "за сутки обрывов не было");
  EXPECT_EQ(quiet.checks[0].ok, true);
  EXPECT_TRUE(quiet.findings.empty());

  // The clock moves after each entry, so the drops fall at 02:00, 02:10 and 02:20, and the check
  // runs at 02:30.
  for (int i = 0; i < 3; ++i) {
    f.s->eventJournal().Add("drop", "Связь оборвалась " + std::to_string(i));
    f.clock.SetWall(f.clock.WallNow() + 10min);
  }
  ipc::Report r;
  f.s->eventJournal().AddCheck(r, 180);  // the last drop at 02:20 UTC is 05:20 in Moscow
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].id, "system.events");
  EXPECT_EQ(r.checks[0].ok, false);
  EXPECT_EQ(r.checks[0].detail, "за сутки: 3 обрыва, последний в 05:20");
  // Three drops are the lowest count that gives a finding.
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].id, "events.drops");
  EXPECT_EQ(r.findings[0].title, "Связь за сутки обрывалась 3 раза");
}

}  // namespace
}  // namespace app
