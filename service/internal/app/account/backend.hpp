// The service's way to the backend: every call takes the route that works in the machine's current state (through
// the connected core, past the tunnel, or plain), and its failure becomes the error the desktop program shows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "base/error.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/ipc/frame.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

class Service;

class Backend {
 public:
  explicit Backend(Service& core);

  // One backend operation; its results travel in what it captures.
  using Op = std::function<base::Status(const base::Context&, const clientapi::Client&)>;

  // Runs the operation once over the current route. With `tunnelFirst`, a call through the connected core that
  // could not reach the backend is tried once more directly, with what is left of the deadline.
  base::Status Do(const base::Context& ctx, bool tunnelFirst, const Op& op);
  // The same for a call with a result: `call` takes the context and the client and gives a Result<T>.
  template <typename T, typename F>
  base::Result<T> Call(const base::Context& ctx, bool tunnelFirst, F&& call) {
    std::optional<T> out;
    auto st = Do(ctx, tunnelFirst, [&](const base::Context& c, const clientapi::Client& api) -> base::Status {
      auto r = call(c, api);
      if (!r) return base::Fail(r.error());
      out.emplace(std::move(*r));
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    return std::move(*out);
  }
  // Where calls go now.
  APIRoute Route();
  // The error shown for a failed call made with `token`; an "unauthorized" answer drops that token and a
  // "signed_out" answer starts the sign-out.
  ipc::ErrorInfo Error(std::string_view token, const base::Error& err);
  // The token of a logged-in user, or why an account method cannot run.
  tl::expected<std::string, ipc::ErrorInfo> NeedToken();

  // The revision record for the token, through the tunnel first, within APITimeout and 5 s.
  base::Result<clientapi::Rev> Rev(const base::Context& ctx, const std::string& token);
  // Revokes a token at the backend, best effort: a failure is only logged.
  void Logout(const std::string& token);

  // Whether the diagnostics run a long network check, which account work waits for or skips: its measurements
  // must not see the service's own traffic.
  bool LongNow() const;
  // Waits while a long network check runs, 5 s at a time; false when the service stops meanwhile.
  bool WaitLongCheck();

  // A client for one call over the route.
  clientapi::Client ClientFor(const APIRoute& route) const;

 private:
  Service& core_;
};

// "2 с", "3 мин": a wait the backend asked for, rounded up.
std::string HumanWait(std::chrono::milliseconds d);

inline constexpr std::string_view kReloginText =
    "Чтобы это работало, войдите в приложение заново: «Войти заново» — через личный кабинет на сайте или бота. VPN "
    "не отключится.";
inline constexpr std::string_view kNotLoggedInText = "Вы ещё не вошли. Войдите через личный кабинет на сайте или бота.";
// The refusal of a measurement (a ping, the own proxy's check) while a long network check runs.
inline constexpr std::string_view kLongMeasureText =
    "Сейчас идёт долгая проверка сети: посторонние соединения исказят её замеры. Замерить можно, когда она "
    "закончится.";
inline constexpr std::string_view kInternalText =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";

}  // namespace app
