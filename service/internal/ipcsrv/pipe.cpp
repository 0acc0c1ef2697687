// The control channel's listener over the named pipe.
#include "service/internal/ipcsrv/pipe.hpp"

namespace ipcsrv {

base::Result<base::StreamPtr> PipeListener::Accept(const base::Context& ctx) {
  auto c = l_->Accept(ctx);
  if (!c) return base::Fail(c.error());
  return base::StreamPtr(std::move(*c));
}

base::Result<std::shared_ptr<PipeListener>> ListenPipe(const std::string& name) {
  auto l = pipes::Listen({.name = name, .sddl = std::string(kPipeSecurity)});
  if (!l) return base::Wrap("канал " + name + " (служба уже запущена?)", l.error());
  return std::make_shared<PipeListener>(std::move(*l));
}

}  // namespace ipcsrv
