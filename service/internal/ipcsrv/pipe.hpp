// The control channel's listener over the named pipe (natively a Unix socket).
#pragma once

#include <memory>
#include <string>

#include "os/pipes/pipes.hpp"
#include "service/internal/ipcsrv/server.hpp"

namespace ipcsrv {

class PipeListener final : public Listener {
 public:
  explicit PipeListener(std::unique_ptr<pipes::Listener> l) : l_(std::move(l)) {}
  base::Result<base::StreamPtr> Accept(const base::Context& ctx) override;
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<pipes::Listener> l_;
};

// Opens the pipe with the channel's security descriptor; a name held by another process fails with
// "канал %s (служба уже запущена?): %w".
base::Result<std::shared_ptr<PipeListener>> ListenPipe(const std::string& name);

}  // namespace ipcsrv
