// The page's messages and the bridge that turns them into calls and answers.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "desktop/src/shell/page.hpp"

namespace shell {
namespace {

// A shell that does nothing: the bridge only needs something to hand to the handler.
class NoShell : public Shell {
 public:
  // Runs the function at once on the caller's thread, so an answer has reached the deliver
  // callback by the time respond returns, and the tests can check it without a loop.
  void Post(std::function<void()> fn) override { fn(); }
  bool HasWindow() override { return false; }
  Status OpenWindow() override { return base::Ok(); }
  Status ShowWindow() override { return base::Ok(); }
  Status UnminimizeWindow() override { return base::Ok(); }
  Status FocusWindow() override { return base::Ok(); }
  Status HideWindow() override { return base::Ok(); }
  Result<bool> WindowVisible() override { return false; }
  Result<bool> WindowMinimized() override { return false; }
  Result<bool> WindowFocused() override { return false; }
  uintptr_t NativeWindow() override { return 0; }
  Status Emit(const std::string&, const json::Value&) override { return base::Ok(); }
  Status CreateTray(TrayOptions) override { return base::Ok(); }
  Status SetTrayIcon(const Rgba&) override { return base::Ok(); }
  Status SetTrayTooltip(const std::string&) override { return base::Ok(); }
  Status SetMenuItem(const std::string&, const std::string&, bool) override { return base::Ok(); }
  Status HideTray() override { return base::Ok(); }
  Status Notify(const std::string&, const std::string&) override { return base::Ok(); }
  void OpenFile(const FileDialog&, std::function<void(DialogAnswer)>) override {}
  void SaveFile(const FileDialog&, std::function<void(DialogAnswer)>) override {}
  Status OpenUrl(const std::string&) override { return base::Ok(); }
  Result<std::string> DataDir() override { return std::string("/nowhere"); }
  void Exit(int) override {}
};

// Covers both forms that the page sends, then one input for each reason to refuse.
TEST(PageMessages, ReadsCallsAndWindowOperations) {
  auto c = ParsePageMessage(R"({"kind":"call","id":3,"cmd":"ipc_call","args":{"method":"status","params":null}})");
  ASSERT_TRUE(c);
  auto& call = std::get<PageCall>(*c);
  EXPECT_EQ(call.id, 3);
  EXPECT_EQ(call.cmd, "ipc_call");
  EXPECT_EQ(TextArg(call.args, "method").value(), "status");
  EXPECT_TRUE(AnyArg(call.args, "params").IsNull());

  EXPECT_EQ(std::get<WindowOp>(*ParsePageMessage(R"({"kind":"window","op":"drag"})")), WindowOp::kDrag);
  // A call without args must still carry an object, which the commands' argument lookups rely on.
  EXPECT_TRUE(std::get<PageCall>(*ParsePageMessage(R"({"kind":"call","id":1,"cmd":"app_boot"})")).args.IsObject());

  // In order: a zero id, a fractional id, no command, args as an array, an unknown operation, an
  // unknown kind, JSON that is not an object, and JSON that is cut short.
  for (auto bad : {R"({"kind":"call","id":0,"cmd":"x"})", R"({"kind":"call","id":1.5,"cmd":"x"})",
                   R"({"kind":"call","id":1})", R"({"kind":"call","id":1,"cmd":"x","args":[1]})",
                   R"({"kind":"window","op":"maximize"})", R"({"kind":"reply"})", "[1]", "{"}) {
    EXPECT_FALSE(ParsePageMessage(bad)) << bad;
  }
}

// The replies are compared as whole texts, so the order of the members is fixed here as well as
// their names; the first case shows that a null value is written out and not left out.
TEST(PageMessages, WritesRepliesAndEvents) {
  EXPECT_EQ(EncodeReply(4, true, json::Value()), R"({"kind":"reply","id":4,"ok":true,"value":null})");
  EXPECT_EQ(EncodeReply(5, false, "нет"), R"({"kind":"reply","id":5,"ok":false,"error":"нет"})");
  EXPECT_EQ(EncodeEvent("app-nav", "doctor"), R"({"kind":"event","event":"app-nav","payload":"doctor"})");
}

TEST(PageOrigin, OnlyThePackedPage) {
  EXPECT_TRUE(IsPageUrl("http://orvanta.localhost/"));
  EXPECT_TRUE(IsPageUrl("http://orvanta.localhost/index.html?x"));
  EXPECT_TRUE(IsPageUrl("http://orvanta.localhost"));
  // Each address misses in its own way: a longer host that begins with ours, another scheme, an
  // added port, our origin only inside the query, an address without a host, and an empty one.
  for (auto bad : {"http://orvanta.localhost.evil.test/", "https://orvanta.localhost/", "http://orvanta.localhost:81/",
                   "http://evil.test/?http://orvanta.localhost/", "about:blank", ""}) {
    EXPECT_FALSE(IsPageUrl(bad)) << bad;
  }
}

// Sends four messages that are accepted and two that are refused through one bridge, then checks
// which of them produced a reply.
TEST(PageBridge, AnswersOnceAndRefusesStrangers) {
  NoShell shell;
  std::vector<std::string> posted;
  std::vector<WindowOp> ops;
  Bridge bridge(
      shell,
      [](Shell&, Call& c) {
        // False makes the bridge itself answer with the unknown-command refusal.
        if (c.cmd != "echo") return false;
        auto text = TextArg(c.args, "text");
        if (!text) {
          // The command is known and only its arguments are wrong, so it answers with the failure
          // and still returns true.
          c.respond(false, text.error().Message());
          return true;
        }
        c.respond(true, *text);
        // A deliberate second answer; if the bridge let it through, the count of replies below
        // would be four.
        c.respond(true, "twice");
        return true;
      },
      [&](WindowOp op) { ops.push_back(op); }, [&](std::string t) { posted.push_back(std::move(t)); });

  const char* page = "http://orvanta.localhost/index.html";
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"call","id":1,"cmd":"echo","args":{"text":"a"}})"));
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"call","id":2,"cmd":"echo","args":{"text":5}})"));
  // Succeeds although no command has this name: the refusal goes to the page as a reply, not to
  // the caller of Receive.
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"call","id":3,"cmd":"share_report"})"));
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"window","op":"minimize"})"));
  EXPECT_FALSE(bridge.Receive("http://evil.test/", R"({"kind":"call","id":4,"cmd":"echo","args":{"text":"a"}})"));
  EXPECT_FALSE(bridge.Receive(page, "not json"));

  // Replies come only from calls 1, 2 and 3. The window operation, the foreign message and the
  // unreadable text add none.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0], R"({"kind":"reply","id":1,"ok":true,"value":"a"})");
  EXPECT_EQ(posted[1], R"({"kind":"reply","id":2,"ok":false,"error":"Неверные аргументы команды: text"})");
  EXPECT_EQ(posted[2], R"({"kind":"reply","id":3,"ok":false,"error":"Неизвестная команда окна: share_report"})");
  EXPECT_EQ(ops, std::vector<WindowOp>{WindowOp::kMinimize});
}

// The page numbers its calls from 1 at every load: an answer that comes after the page went (a long diagnosis, a
// window closed and opened again, a reloaded renderer) must not resolve the new page's call of the same number.
TEST(PageBridge, AnAnswerGoesOnlyToThePageThatAsked) {
  NoShell shell;
  std::vector<std::string> posted;
  // Keeps the callbacks after Receive has returned, in the place of commands that take long to
  // answer.
  std::vector<std::function<void(bool, json::Value)>> waiting;
  Bridge bridge(
      shell,
      [&](Shell&, Call& c) {
        // The copy shares its answered flag with the original, so the answer-once rule holds for
        // both together.
        waiting.push_back(c.respond);
        return true;
      },
      [](WindowOp) {}, [&](std::string t) { posted.push_back(std::move(t)); });
  const char* page = "http://orvanta.localhost/index.html";
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"call","id":1,"cmd":"ipc_call","args":{"method":"doctor.report"}})"));
  // The first call was taken under page number 0; from here calls carry 1, although the next one
  // reuses id 1.
  bridge.NewPage();
  ASSERT_TRUE(bridge.Receive(page, R"({"kind":"call","id":1,"cmd":"ipc_call","args":{"method":"status"}})"));
  // Carries page 0 while the bridge is at 1, so it is dropped on delivery; the next answer carries
  // 1 and goes through.
  waiting[0](true, "отчёт прошлой страницы");
  waiting[1](true, "статус");
  // Both replies would have had id 1, so only the text of the value shows that the right one
  // arrived.
  EXPECT_EQ(posted, std::vector<std::string>{R"({"kind":"reply","id":1,"ok":true,"value":"статус"})"});
}

}  // namespace
}  // namespace shell
