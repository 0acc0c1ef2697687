// The subscription cache: its records and its owner.
#include "service/internal/app/account/cache.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "service/internal/app/service.hpp"

namespace app {

std::string CachedProfile::String() const { return fmt::format("{} {}", ID, text::Quote(Name)); }

ProfileCache::ProfileCache(Service& core) : core_(core) {}

tl::expected<CacheRef, ipc::ErrorInfo> ProfileCache::Fetch(const base::Context&) {
  // The download joins with the account side.
  static_cast<void>(core_);
  return tl::unexpected(ipc::ErrorInfo{"internal", "Подписка ещё не загружена."});
}

}  // namespace app
