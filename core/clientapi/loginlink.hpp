// Login by a one-time link from the web cabinet: which account a code belongs to, and its exchange for the
// account's subscription link and a client token.
#pragma once

#include <optional>
#include <string>

#include "core/clientapi/clientapi.hpp"

namespace clientapi {

struct LinkPreview {
  std::string Label;
  std::optional<bool> Same;  // whether the code belongs to the account of the sent token; none when not told
  int ExpiresIn = 0;
};

struct LoginLinkResult {
  std::string SubURL;
  std::string ClientToken;
  std::string Label;
  // "вход по ссылке: аккаунт «…», ссылка true, токен true": never the link or the token.
  std::string Text() const;
};

// A redeem whose token came with a bad link: the token, so that the caller can still revoke or use it.
const LoginLinkResult* IssuedToken(const base::Error& e);

// The label rule: no invalid UTF-8, controls, format characters or line separators; trimmed; 32 characters.
std::string CleanLabel(std::string_view label);

}  // namespace clientapi
