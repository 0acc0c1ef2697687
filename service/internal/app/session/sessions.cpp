// Connection sessions: starting, replacing and ending them.
#include "service/internal/app/session/sessions.hpp"

#include "service/internal/app/service.hpp"

namespace app {

Sessions::Sessions(Service& core) : core_(core) {}
Sessions::~Sessions() = default;

std::optional<ipc::ErrorInfo> Sessions::Connect(const ConnectRequest&) {
  static_cast<void>(core_);
  return ipc::ErrorInfo{"internal", "Подключение ещё не готово."};
}

void Sessions::Disconnect() {}
void Sessions::OnSubUpdated(bool) {}
APIRoute Sessions::Route() { return {}; }

}  // namespace app
