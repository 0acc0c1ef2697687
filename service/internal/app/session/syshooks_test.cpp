#include "service/internal/app/session/syshooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"

namespace app {
namespace {

// The log lines written while it lives.
class LogLines final : public base::LogSink {
 public:
  static std::shared_ptr<LogLines> Install() {
    auto sink = std::make_shared<LogLines>();
    sink->previous_ = base::CurrentLogSink();
    base::SetLogSink(sink);
    return sink;
  }
  ~LogLines() override = default;
  void Restore() { base::SetLogSink(previous_); }
  void Write(base::Level, std::string_view message, std::span<const base::Field>) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::LogSink> previous_;
};

class deadCore final : public XrayProc {
 public:
  explicit deadCore(std::vector<std::string> tail) : tail_(std::move(tail)) {}
  const base::Signal& Done() const override { return done_; }
  std::optional<base::Error> ExitErr() const override { return base::Error("exit status 23"); }
  base::Status Stop() override { return base::Ok(); }
  std::vector<std::string> Tail(size_t) const override { return tail_; }

 private:
  base::Signal done_;
  std::vector<std::string> tail_;
};

struct SystemHooksTest : ::testing::Test {
  std::shared_ptr<LogLines> log = LogLines::Install();
  void TearDown() override { log->Restore(); }
};

TEST_F(SystemHooksTest, WithoutHooksBothAnswerFalseSilently) {
  SystemHooks hooks(nullptr, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(hooks.systemDNS());
    EXPECT_FALSE(hooks.ipv6Off());
  }
  EXPECT_TRUE(log->Take().empty());
}

TEST_F(SystemHooksTest, SystemDNSLogsChangesAndStaysOffAfterARefusal) {
  SystemHooks hooks([] { return true; }, nullptr);
  EXPECT_TRUE(hooks.systemDNS());
  EXPECT_TRUE(hooks.systemDNS());
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"DNS системы — через туннель (systemd-resolved)"}));

  deadCore unrelated({"Failed to start: app/proxyman/inbound: failed to listen TCP on 10808"});
  EXPECT_FALSE(hooks.systemDNSFailed(unrelated));
  EXPECT_TRUE(hooks.systemDNS()) << "an unrelated failure changes nothing";

  deadCore refused({"starting", "Failed to start: tun: AutoSystemDNSToGateway: resolved is not running"});
  auto err = hooks.systemDNSFailed(refused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "xray_failed");
  EXPECT_EQ(err->title, "Ядро VPN неожиданно остановилось");
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"ядро не включило DNS системы через туннель — дальше без него"}));

  EXPECT_FALSE(hooks.systemDNS());
  EXPECT_FALSE(hooks.systemDNS());
  EXPECT_EQ(
      log->Take(),
      (std::vector<std::string>{"DNS системы — как был: systemd-resolved не работает или ядро с ним не запустилось"}));
}

TEST_F(SystemHooksTest, IPv6FirstOnAnswerIsNotLogged) {
  bool off = false;
  SystemHooks hooks(nullptr, [&] { return off; });
  EXPECT_FALSE(hooks.ipv6Off());
  EXPECT_FALSE(hooks.ipv6Off());
  EXPECT_TRUE(log->Take().empty());
  off = true;
  EXPECT_TRUE(hooks.ipv6Off());
  off = false;
  EXPECT_FALSE(hooks.ipv6Off());
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"IPv6 в системе выключен — адаптер туннеля только с IPv4",
                                                   "IPv6 в системе включён — адаптер туннеля снова с IPv6"}));
}

}  // namespace
}  // namespace app
