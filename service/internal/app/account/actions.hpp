// What the logged-in user does to the account through the service: rename this device, open the web cabinet by a
// one-time link, read the support ticket and write to support.
#pragma once

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/ipc/account.hpp"
#include "core/ipc/frame.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

class Service;

class AccountActions {
 public:
  explicit AccountActions(Service& core);

  tl::expected<ipc::DeviceRenameResult, ipc::ErrorInfo> DeviceRename(const base::Context& ctx, const peer::Info* caller,
                                                                     std::string_view name);
  // `renew.link` is the page "renew".
  tl::expected<ipc::RenewLinkResult, ipc::ErrorInfo> CabinetLink(const base::Context& ctx, const peer::Info* caller,
                                                                 std::string_view open);
  tl::expected<ipc::SupportGetResult, ipc::ErrorInfo> SupportGet(const base::Context& ctx, const peer::Info* caller);
  tl::expected<ipc::SupportGetResult, ipc::ErrorInfo> SupportSend(const base::Context& ctx, const peer::Info* caller,
                                                                  std::string_view text);

 private:
  std::optional<ipc::ErrorInfo> ownerOnly(const peer::Info* caller, bool strict);

  Service& core_;
};

// The ticket as the channel carries it, cut to fit.
std::optional<ipc::SupportTicket> TicketIPC(const std::optional<clientapi::Ticket>& t);
// Removes the oldest messages until the estimate fits the limit; how many were removed.
size_t FitTicket(ipc::SupportTicket& t, size_t limit);

}  // namespace app
