// The control channel's listener over the named pipe.
#include "service/internal/ipcsrv/pipe.hpp"

#include "base/syserr.hpp"

namespace ipcsrv {

base::Result<base::StreamPtr> PipeListener::Accept(const base::Context& ctx) {
  auto c = l_->Accept(ctx);
  if (!c) return base::Fail(c.error());
  return base::StreamPtr(std::move(*c));
}

base::Result<std::shared_ptr<PipeListener>> ListenPipe(const std::string& name) {
  auto l = pipes::Listen({.name = name, .sddl = std::string(kPipeSecurity)});
  // A name that another process holds is refused as access denied or busy; anything else (a missing folder of a
  // socket given for a debug run, say) has a cause of its own, and the guess would mislead.
  if (!l && (l.error().SystemCode() == base::win::kAccessDenied || l.error().SystemCode() == base::win::kPipeBusy)) {
    return base::Wrap("канал " + name + " занят (служба уже запущена?)", l.error());
  }
  if (!l) return base::Wrap("канал " + name, l.error());
  return std::make_shared<PipeListener>(std::move(*l));
}

}  // namespace ipcsrv
