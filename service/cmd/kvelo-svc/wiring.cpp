// The service's parts, built in order: data directory, log, event bus, pipe, core, control channel.
#include "service/cmd/kvelo-svc/wiring.hpp"

#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "config/product.hpp"
#include "core/ipc/records.hpp"
#include "core/secure/secure.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/ipcsrv/server.hpp"
#include "service/internal/logs/logger.hpp"

namespace svc {
namespace {

constexpr int64_t kLogMax = 2 * 1024 * 1024;
constexpr int kLogBackups = 3;
constexpr size_t kLogRing = 2000;
constexpr const char* kSubfolders[] = {"logs", "run", "reports", "doctor", "update"};

class StderrCopy final : public logs::CopyWriter {
 public:
  void Write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
};

// The control channel's listener over the named pipe (natively a Unix socket).
class PipeListener final : public ipcsrv::Listener {
 public:
  explicit PipeListener(std::unique_ptr<pipes::Listener> l) : l_(std::move(l)) {}
  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override {
    auto c = l_->Accept(ctx);
    if (!c) return base::Fail(c.error());
    return base::StreamPtr(std::move(*c));
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<pipes::Listener> l_;
};

class Running final : public Instance {
 public:
  Running() : done_(1) {}
  ~Running() override { stop(true); }

  base::Status Start(const WireOptions& o);
  const base::Queue<base::Error>& Done() const override { return done_; }
  void Close() override { stop(true); }
  void CloseFailed() override { stop(false); }

 private:
  void stop(bool removeMark);

  std::unique_ptr<logs::Rotator> file_;
  logs::Ring ring_{kLogRing};
  StderrCopy copy_;
  std::unique_ptr<logs::Sink> sink_;
  std::shared_ptr<logs::Logger> logger_;
  ipcsrv::Bus bus_;
  std::unique_ptr<app::Service> core_;
  std::unique_ptr<ipcsrv::Server> server_;
  std::thread serving_;
  base::Queue<base::Error> done_;
  std::once_flag stopped_;
};

base::Status prepareDataDir(const std::string& root) {
  if (root.empty()) return base::Fail("не задан каталог данных", base::errc::kInvalid);
  for (const char* sub : kSubfolders) {
    if (auto made = files::CreateDirs(files::Join(root, sub)); !made) return base::Wrap("каталог данных", made.error());
  }
  return base::Ok();
}

base::Status Running::Start(const WireOptions& o) {
  if (auto prepared = prepareDataDir(o.dataDir); !prepared) return prepared;

  auto file = logs::Rotator::Open(files::Join(files::Join(o.dataDir, "logs"), "service.log"), kLogMax, kLogBackups);
  if (!file) return base::Fail(file.error());
  file_ = std::move(*file);
  sink_ = std::make_unique<logs::Sink>(&ring_, file_.get(), o.copyLog ? &copy_ : nullptr);
  logger_ = std::make_shared<logs::Logger>(*sink_, o.verbose ? base::Level::Debug : base::Level::Info);
  base::SetLogSink(logger_);

  std::string pipeName = o.pipeName.empty() ? std::string(ipcsrv::kPipeName) : o.pipeName;
  auto listener = pipes::Listen({.name = pipeName, .sddl = std::string(ipcsrv::kPipeSecurity)});
  if (!listener) return base::Wrap("канал " + pipeName + " (служба уже запущена?)", listener.error());

  app::Deps d;
  d.Version = product::Get().version;
  d.OS = "windows";
  d.DataDir = o.dataDir;
  d.XrayPath = o.xrayPath;
  d.TUNSupported = true;
  d.Protect = [](std::string_view s) { return secure::Protect(s); };
  d.Unprotect = [](std::string_view s) { return secure::Unprotect(s); };
  d.LogTail = [this](long n) { return ring_.Tail(n); };
  auto core = app::Service::New(&bus_, std::move(d));
  if (!core) return base::Fail(core.error());
  core_ = std::move(*core);

  server_ = std::make_unique<ipcsrv::Server>(*core_, bus_, ipcsrv::Options{.peerOf = peer::Of});
  // Every log line goes to subscribers of "log"; the sink holds its lock meanwhile, and publishing never waits.
  sink_->SetOnLine([this](const std::string& line) { bus_.PublishValue("log", ipc::LogEvent{line}); });

  if (auto started = core_->Start(); !started) return started;
  auto shared = std::make_shared<PipeListener>(std::move(*listener));
  serving_ = std::thread([this, shared] { done_.TryPush(server_->Serve(shared)); });
  return base::Ok();
}

void Running::stop(bool removeMark) {
  std::call_once(stopped_, [&] {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    if (core_) removeMark ? core_->Close() : core_->CloseFailed();
    if (sink_) sink_->Flush();
    base::SetLogSink(nullptr);
    if (file_) static_cast<void>(file_->Close());
  });
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Start(const WireOptions& options) {
  auto running = std::make_unique<Running>();
  if (auto started = running->Start(options); !started) {
    running->Close();
    return base::Fail(started.error());
  }
  return std::unique_ptr<Instance>(std::move(running));
}

}  // namespace svc
