// The login-link endpoints: their own code checks, and a redeem answer that must be approved and well formed.
#include "core/clientapi/loginlink.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "core/clientapi/frame.hpp"
#include "net/url/url.hpp"

namespace clientapi {

using base::Fail;
using detail::Fields;
using detail::Sentinel;

namespace {

constexpr size_t kPreviewCap = 4 * 1024;
constexpr size_t kRedeemCap = 8 * 1024;
constexpr size_t kLabelRunes = 32;

// Strictly https, even to a loopback host, and no longer than 2048 bytes.
bool strictHttps(std::string_view link) {
  if (link.size() > 2048) return false;
  auto u = url::Parse(link);
  return u && u->scheme == "https" && !u->HostName().empty() && !u->userinfo;
}

std::string labelOf(Fields& f) {
  auto account = f.object("account");
  return account ? CleanLabel(account->str("label").value_or("")) : "";
}

}  // namespace

std::string CleanLabel(std::string_view label) {
  std::string kept = text::DropRunes(label, [](char32_t c) {
    return text::IsControl(c) || text::IsFormat(c) || c == 0x2028 || c == 0x2029;  // the line separators too
  });
  auto t = text::TrimSpace(kept);
  if (text::RuneCount(t) > kLabelRunes) t = text::TrimSpace(text::CutRunes(t, kLabelRunes));
  return std::string(t);
}

std::string LoginLinkResult::Text() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "вход по ссылке: аккаунт «" + Label + "», ссылка " + flag(!SubURL.empty()) + ", токен " +
         flag(!ClientToken.empty());
}

const LoginLinkResult* IssuedToken(const base::Error& e) { return e.Detail<LoginLinkResult>(); }

Result<LinkPreview> Client::LoginLinkPreview(const base::Context& ctx, std::string_view code,
                                             std::string_view token) const {
  if (!detail::patterns().linkCode.FullMatch(code)) return Fail(detail::LocalRefusal("bad_request"));
  std::string_view sent = detail::patterns().token.FullMatch(token) ? token : "";
  auto answer = Do(ctx, "POST", "/login-link/preview", sent, Body::Value(json::Object{{"code", code}}), kPreviewCap);
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  LinkPreview p{.Label = labelOf(f), .Same = f.boolean("same"), .ExpiresIn = std::max(0, Num(f.number("expiresIn")))};
  if (f.bad()) return Fail(detail::BadFields());
  if (p.Label.empty()) p.Label = "аккаунт Orvanta VPN";
  return p;
}

Result<LoginLinkResult> Client::LoginLinkRedeem(const base::Context& ctx, std::string_view code,
                                                std::string_view retryKey) const {
  if (!detail::patterns().linkCode.FullMatch(code) ||
      (!retryKey.empty() && !detail::patterns().linkRetry.FullMatch(retryKey))) {
    return Fail(detail::LocalRefusal("bad_request"));
  }
  json::Object body{{"code", code}};
  if (!retryKey.empty()) body.Set("retry", retryKey);
  auto answer = Do(ctx, "POST", "/login-link/redeem", "", Body::Value(std::move(body)), kRedeemCap);
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  auto state = f.str("state").value_or("");
  std::string link(text::TrimSpace(f.str("sub_url").value_or("")));
  auto token = f.str("client_token").value_or("");
  auto label = labelOf(f);
  if (f.bad()) return Fail(detail::BadFields());
  if (state != "approved") return Fail(Sentinel(ErrBadResponse, "вход по ссылке не подтверждён"));
  if (!detail::patterns().token.FullMatch(token)) return Fail(Sentinel(ErrBadResponse, "токен клиента не пришёл"));
  if (!strictHttps(link)) {
    return Fail(base::Error::WithDetail("ссылка подписки не https", LoginLinkResult{.ClientToken = token})
                    .Wrap(ErrBadResponse.name(), ErrBadResponse));
  }
  return LoginLinkResult{.SubURL = link, .ClientToken = token, .Label = label};
}

}  // namespace clientapi
