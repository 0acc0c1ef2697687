// The login: the secrets it holds (the client token, the owner, the two subscription links), the pairing login that
// makes one, and the sign-out that ends one, by the user or by the backend's word.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "core/ipc/account.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "core/pair/pair.hpp"
#include "service/internal/app/account/secrets.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

class Service;
class StateLock;

class Login {
 public:
  explicit Login(Service& core);

  // ---- State, under the state lock ----
  const std::string& SubURL(const StateLock&) const { return subURL_; }
  const std::string& Token(const StateLock&) const { return token_; }
  const std::string& Owner(const StateLock&) const { return owner_; }
  const std::string& MobileURL(const StateLock&) const { return mobileURL_; }
  bool LoggedIn(const StateLock&) const { return !subURL_.empty(); }
  // The backend refused the token and no new one came since.
  bool TokenRevoked(const StateLock&) const { return tokenGone_ && token_.empty(); }
  // A sign-out is being carried out: downloads are refused meanwhile.
  bool SigningOut(const StateLock&) const { return !signingOut_.empty(); }
  const std::optional<ipc::SignedOutInfo>& SignedOut(const StateLock&) const { return signedOut_; }
  void SetSubURLLocked(const StateLock&, std::string link) { subURL_ = std::move(link); }
  // The mobile route's link; its writer also holds SecretsMu.
  void SetMobileURLLocked(const StateLock&, std::string link) { mobileURL_ = std::move(link); }
  std::string CurrentToken();

  // ---- Start ----
  // Whether a sign-out by the backend holds from an earlier run; then no login data is read and leftovers are wiped.
  bool LoadSignedOut();
  // The token, the owner and the mobile link from their files; the failures to read, joined.
  base::Status LoadAPISecrets();
  const LoginFiles& Files() const { return files_; }
  // Serialises the writers of the login files and of sub-end.json; taken after the login lock, before the state lock.
  std::mutex& SecretsMu() { return secretsMu_; }

  // ---- The token ----
  // Stores a new token (or none) in memory and in token.bin; a token that cannot be stored is not kept.
  void SetToken(const std::string& token);
  // Forgets the token the backend refused, unless another login replaced it meanwhile.
  void DropToken(std::string_view token);

  // ---- Pairing login ----
  tl::expected<ipc::LoginStartResult, ipc::ErrorInfo> Start(const base::Context& ctx);
  tl::expected<std::string, ipc::ErrorInfo> Poll(const base::Context& ctx, const peer::Info* caller);
  std::optional<ipc::ErrorInfo> Logout();

  // ---- Cabinet-link login (behind the platform flag LoginLink) ----
  tl::expected<ipc::LoginLinkPreviewResult, ipc::ErrorInfo> LinkPreview(const base::Context& ctx,
                                                                        std::string_view code);
  tl::expected<std::string, ipc::ErrorInfo> LinkRedeem(const base::Context& ctx, std::string_view code);

  // ---- Sign-out ----
  // The backend said this device left the account: the sign-out runs in the background, once per token.
  void BotSignedOut(const std::string& token);
  // Removes files in up to three passes; what is left.
  std::vector<std::string> RemoveRetry(std::vector<std::string> paths);

 private:
  struct Completion {
    bool tokenRetry = false;
    bool setOwner = false;
    bool viaLink = false;
  };
  std::optional<ipc::ErrorInfo> linkPrecheck(std::string_view code);
  std::optional<ipc::ErrorInfo> completeLogin(const peer::Info* caller, const pair::SessionPtr& session,
                                              std::string link, const std::string& token, Completion how);
  void retryLoginToken(const pair::SessionPtr& session, const std::string& link);
  void dropLogin(const pair::SessionPtr& session);
  void setOwner(const std::string& sid);

  // Ends the login locally; the caller holds loginMu_.
  std::optional<ipc::ErrorInfo> endLogin(const std::optional<ipc::SignedOutInfo>& info);
  void finishSignOut(const std::string& token);
  void saveSignedOut(const std::optional<ipc::SignedOutInfo>& info);
  bool dropSignedOutMark();
  bool wipeLoginFiles();
  std::vector<std::string> loginFiles() const;

  Service& core_;
  LoginFiles files_;
  std::mutex linkMu_;     // a cabinet-link redeem, whole; taken before loginMu_
  std::mutex loginMu_;    // completing and ending a login
  std::mutex secretsMu_;  // writes of the login files; taken after loginMu_, before the state lock

  // Under the state lock.
  std::string subURL_;  // empty: not logged in
  std::string token_;
  std::string owner_;
  std::string mobileURL_;
  bool tokenGone_ = false;
  std::string signingOut_;  // the refused token whose sign-out runs
  std::optional<ipc::SignedOutInfo> signedOut_;
  pair::SessionPtr session_;  // the open pairing session

  // The last redeem that may be repeated: the code's key and its retry token; under linkMu_.
  std::string linkKey_;
  std::string linkRetry_;
};

// An https link with a host and no user part, at most 2048 bytes.
inline bool validSubURL(std::string_view link) { return ValidSubURL(link); }

}  // namespace app
