// The native target stands in for Windows without its change notices: nothing is registered, so nothing is reported;
// the index is the identifier, and no interface is known by a GUID.
#include "service/internal/netwatch/netwatch.hpp"

namespace netwatch {
namespace {

class None final : public Notices {};

}  // namespace

// The callbacks are taken by value, as the Windows form keeps them.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
base::Result<std::unique_ptr<Notices>> listen(std::function<void(LUID)>, std::function<void(LUID)>) {
  return std::unique_ptr<Notices>(new None());
}

std::optional<Row> interfaceRow(LUID) { return std::nullopt; }

base::Result<LUID> InterfaceLUID(uint32_t index) {
  if (index == 0) return base::Fail("ConvertInterfaceIndexToLuid: нет интерфейса", base::errc::kNotFound);
  return LUID{index};
}

base::Result<LUID> LUIDByGUID(const std::array<uint8_t, 16>&) {
  return base::Fail("ConvertInterfaceGuidToLuid: нет интерфейса", base::errc::kNotFound);
}

}  // namespace netwatch
