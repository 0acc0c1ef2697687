// The support upload's preparation: cuts that never split a placeholder, the size limit, the connection log's trim
// and the leak check.
#include "doctor/upload/upload.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/unicode.hpp"

namespace doctor::upload {
namespace {

TEST(Upload, TextsAreCutAtAWordAndNeverInsideAPlaceholder) {
  std::string words;
  while (text::RuneCount(words) < 3000) words += "слово ";
  auto cut = sendText(words, 2000);
  EXPECT_LE(text::RuneCount(cut), 2000u);
  EXPECT_TRUE(cut.ends_with("слово…")) << cut.substr(cut.size() - 40);

  std::string exact;
  for (int i = 0; i < 30; ++i) exact += "abc ";
  EXPECT_EQ(sendText(exact, 120), exact);

  // The mail placeholder would straddle the cut point: the cut moves before it, and then back to a space.
  std::string prefix;
  for (int i = 0; i < 19; ++i) prefix += "word ";
  auto masked = sendText(prefix + "user@example.com", 100);
  EXPECT_EQ(masked, prefix.substr(0, 94) + "…");
}

TEST(Upload, TheConnectionLogKeepsTheNewestImportantLinesFirst) {
  std::vector<std::string> lines = {"old fail", "a1", "new fail", "a2", "a3"};
  // Each line costs its JSON string and a comma: 11 or 5 bytes; 2 for the brackets.
  auto [kept, dropped] = TrimConnLines(lines, 2 + 11 + 11 + 5);
  EXPECT_EQ(kept, (std::vector<std::string>{"old fail", "new fail", "a3"}));
  EXPECT_EQ(dropped, 2u);
  // The first line of a kind that does not fit ends that kind, although an older, shorter one would fit.
  std::tie(kept, dropped) = TrimConnLines({"x", "a long line of text", "zz"}, 2 + 5 + 5);
  EXPECT_EQ(kept, (std::vector<std::string>{"zz"}));
  EXPECT_TRUE(ConnImportant("connection Timed Out"));
  EXPECT_FALSE(ConnImportant("accepted tcp:example"));
}

TEST(Upload, AnOversizedReportLeavesMaskedAndWithinTheLimit) {
  ipc::Report r{.id = "r-0123456789ab", .os = "windows", .summary = "адрес 203.0.113.7 не отвечает"};
  for (int i = 0; i < 20; ++i) {
    r.findings.push_back(ipc::Finding{.id = "f" + std::to_string(i),
                                      .severity = "warn",
                                      .title = "Сервер 198.51.100.9",
                                      .detail = std::string(3000, 'd')});
  }
  ipc::ConnLog log;
  // Access lines as the core writes them: their routing's ">>" is escaped on its way.
  for (int i = 0; i < 20000; ++i)
    log.lines.push_back("from 192.0.2.1:" + std::to_string(i) + " rejected [socks >> proxy]");
  r.connLog = log;
  r.events = ipc::EventLog{.drops = 3};
  for (int i = 0; i < 401; ++i) r.events->lines.push_back("event " + std::to_string(i));
  auto original = json::Encode(r);

  auto ready = ReadyToSend(&r);
  ASSERT_TRUE(ready) << ready.error().Message();
  auto sent = json::Encode(*ready, kSendEncoding);
  EXPECT_LE(sent.size(), kReportMax);
  EXPECT_GT(sent.size(), kReportMax - 1024);  // the log fills what the rest leaves
  for (std::string_view ip : {"203.0.113.7", "198.51.100.9", "192.0.2.1"})
    EXPECT_EQ(sent.find(ip), std::string::npos) << ip;
  ASSERT_TRUE(ready->connLog);
  EXPECT_GT(ready->connLog->dropped, 0);
  EXPECT_EQ(ready->events->lines.size(), 400u);
  EXPECT_EQ(ready->events->lines.front(), "event 1");
  EXPECT_EQ(ready->events->drops, 3);
  EXPECT_EQ(json::Encode(r), original);  // the stored report is unchanged
}

// A report that leaves the connection log room for its frame but for no line: the log is not carried at all, so
// that nobody counts it as sent and its recording is kept.
TEST(Upload, ALogThatKeepsNoLineIsNotCarried) {
  ipc::Report r{.id = "r-0123456789ab", .os = "windows"};
  for (int i = 0; i < 300; ++i)
    r.findings.push_back(ipc::Finding{.id = "f" + std::to_string(i), .severity = "warn", .title = "t"});
  ipc::ConnLog log{.startedAt = 1, .endsAt = 2};
  for (int i = 0; i < 100; ++i) log.lines.push_back("accepted tcp:example.test:443 " + std::to_string(i));
  std::string empty = json::Encode(ipc::ConnLog{.startedAt = 1, .endsAt = 2}, kSendEncoding);
  // The findings' details grow, or shrink, until what the log's lines may have is a few bytes.
  std::string words;
  while (words.size() < 2000) words += "xy ";
  long room = 0;
  for (int round = 0; round < 20; ++round) {
    auto bare = ReadyToSend(&r);
    ASSERT_TRUE(bare) << bare.error().Message();
    room = static_cast<long>(kReportMax) - static_cast<long>(json::Encode(*bare, kSendEncoding).size()) -
           static_cast<long>(empty.size()) - 33;
    if (room >= 2 && room < 10) break;
    long change = room - 5;
    for (auto& f : r.findings) {
      long size = static_cast<long>(f.detail.size());
      long next = std::clamp<long>(size + change, 0, 2000);
      change -= next - size;
      f.detail = words.substr(0, static_cast<size_t>(next));
      if (change == 0) break;
    }
  }
  ASSERT_TRUE(room >= 2 && room < 10) << room;
  r.connLog = log;
  auto ready = ReadyToSend(&r);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_FALSE(ready->connLog) << ready->connLog->lines.size();
  EXPECT_LE(json::Encode(*ready, kSendEncoding).size(), kReportMax);
}

// A long report whose texts are mostly <, > and &: under the limit as plain JSON, far over it as sent.
TEST(Upload, ALongReportIsFittedInTheEncodingItIsSentIn) {
  ipc::Report r{.id = "r-0123456789ab", .os = "windows"};
  r.longReport = ipc::LongReport{.status = "done"};
  std::string detail;
  while (detail.size() < 280) detail += "<a&b> ";
  for (int i = 0; i < 600; ++i)
    r.longReport->rows.push_back({.sec = "RAW_CORE", .target = "t" + std::to_string(i), .out = "ok", .detail = detail});
  ASSERT_LT(json::Encode(r).size(), kReportMax);
  ASSERT_GT(json::Encode(r, kSendEncoding).size(), kReportMax);

  auto ready = ReadyToSend(&r);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_LE(json::Encode(*ready, kSendEncoding).size(), kReportMax);
  ASSERT_TRUE(ready->longReport);
  EXPECT_TRUE(ready->longReport->truncated);
  EXPECT_EQ(ready->longReport->rows.size(), 600u);  // the details of the last rows paid for it
  EXPECT_EQ(ready->longReport->rows.front().detail, r.longReport->rows.front().detail);
  EXPECT_TRUE(ready->longReport->rows.back().detail.empty());
}

TEST(Upload, TheLeakCheckRefusesWhatMaskingMissed) {
  EXPECT_TRUE(leakIn(""));
  EXPECT_TRUE(leakIn("C:\\Users\\‹пользователь›\\AppData"));
  EXPECT_EQ(leakIn("C:\\Users\\,vasya\\x").error().Message(),
            "в отчёте остался путь с именем пользователя — отправка отменена");
  EXPECT_EQ(leakIn("сервер 203.0.113.7").error().Message(), "в отчёте остались адреса — отправка отменена");
  EXPECT_EQ(leakIn("ключ 123e4567-e89b-12d3-a456-426614174000").error().Message(),
            "в отчёте остались ссылки или ключи — отправка отменена");
  // A path the masking leaves as it is stops the whole report.
  ipc::Report r{.id = "r-0123456789ab", .summary = "файл C:\\Users\\,vasya\\x"};
  EXPECT_FALSE(ReadyToSend(&r));
  EXPECT_EQ(ReadyToSend(nullptr).error().Message(), "нет отчёта");
}

TEST(Upload, Comments) {
  EXPECT_EQ(SendComment("   ").value(), "");
  EXPECT_EQ(SendComment("\xff\xfe").error().Message(), "комментарий — не текст");
  EXPECT_EQ(SendComment(" не работает с 10.0.0.5 ").value(), "не работает с x.x.x.x");
}

}  // namespace
}  // namespace doctor::upload
