// The client of the pairing service: it opens a pairing session with a short code and a link for the user to
// confirm outside this computer, and polls it until the site gives the outcome with the subscription link and the
// client token. Nothing here logs; no record prints the code, the link, the secret or the token.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text/time.hpp"
#include "net/http/client.hpp"

namespace pair {

using base::Result;
using text::WallTime;

inline constexpr base::ErrorKind errCodeLoginOff{"pair: вход по коду сейчас выключен"};
inline constexpr base::ErrorKind errTooManyTries{"pair: слишком много попыток входа, подождите несколько минут"};
inline constexpr base::ErrorKind errLoginBusy{"pair: сервер входа занят, попробуйте чуть позже"};
inline constexpr base::ErrorKind errLoginUnavailable{"pair: сервер входа недоступен"};
inline constexpr base::ErrorKind errLoginBadResponse{"pair: непонятный ответ сервера входа"};

// One pairing attempt. Polls may overlap (the user's window and a background task), so the end time, which each
// poll moves, is kept under a lock of its own.
class Session {
 public:
  Session(std::string id, std::string code, std::string qrURL, WallTime expiresAt, std::string secret)
      : ID(std::move(id)),
        Code(std::move(code)),
        QRURL(std::move(qrURL)),
        secret_(std::move(secret)),
        expiresAt_(expiresAt) {}

  const std::string ID;
  const std::string Code;   // to show the user
  const std::string QRURL;  // to show as a QR code

  WallTime ExpiresAt() const;
  void SetExpiresAt(WallTime t);
  const std::string& secret() const { return secret_; }

  // "сеанс abcd… до 2025-01-31T12:00:00Z".
  std::string Text() const;

 private:
  const std::string secret_;
  mutable std::mutex mu_;
  WallTime expiresAt_;
};

using SessionPtr = std::shared_ptr<Session>;

enum class State { kWaiting, kApproved, kDenied, kGone, kExpired };
std::string_view Name(State s);  // "waiting", "approved", "denied", "gone", "expired"

// The outcome of one poll.
struct Outcome {
  pair::State State = State::kWaiting;
  std::string SubURL;       // only when approved
  std::string ClientToken;  // only when approved and well formed
  bool ClientTokenRetry = false;

  // "вход: approved, ссылка true, токен false, повторить за токеном true".
  std::string Text() const;
};

// A poll's outcome beside its error: the state means something even when the poll failed.
struct Poll {
  Outcome outcome;
  base::Status status;
};

class Client {
 public:
  std::string Base;                          // empty: the product's site
  std::shared_ptr<const http::Client> HTTP;  // none: the package's own client
  std::string UserAgent;

  Result<SessionPtr> New(const base::Context& ctx) const;
  // Moves the session's end time when the site tells a new one.
  Poll Check(const base::Context& ctx, const SessionPtr& session) const;
  // The deep link to the chat bot that can confirm the session.
  Result<std::string> BotLink(const base::Context& ctx, const SessionPtr& session) const;

  // The base address; an error unless it is https (or loopback http).
  Result<std::string> BaseURL() const;
};

}  // namespace pair
