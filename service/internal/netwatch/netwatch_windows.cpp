// The system's interface and route change notices, and interface lookups, on Windows.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <cstring>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "service/internal/netwatch/netwatch.hpp"

namespace netwatch {
namespace {

bool counted(MIB_NOTIFICATION_TYPE type) { return type == MibAddInstance || type == MibDeleteInstance; }

class WinNotices final : public Notices {
 public:
  WinNotices(std::function<void(LUID)> onInterface, std::function<void(LUID)> onRoute)
      : onInterface_(std::move(onInterface)), onRoute_(std::move(onRoute)) {}
  ~WinNotices() override {
    if (route_ != nullptr) CancelMibChangeNotify2(route_);
    if (iface_ != nullptr) CancelMibChangeNotify2(iface_);
  }

  base::Status Register() {
    DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &WinNotices::onIface, this, FALSE, &iface_);
    if (rc != NO_ERROR) return base::Wrap("уведомления об адаптерах", base::SystemError("NotifyIpInterfaceChange", rc));
    rc = NotifyRouteChange2(AF_UNSPEC, &WinNotices::onRouteChange, this, FALSE, &route_);
    if (rc != NO_ERROR) {
      CancelMibChangeNotify2(iface_);
      iface_ = nullptr;
      return base::Wrap("уведомления о маршрутах", base::SystemError("NotifyRouteChange2", rc));
    }
    return base::Ok();
  }

 private:
  // The system calls these on its own threads; a failure inside is dropped with the notice.
  static VOID WINAPI onIface(PVOID self, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (row == nullptr || !counted(type)) return;
    try {
      static_cast<WinNotices*>(self)->onInterface_(row->InterfaceLuid.Value);
    } catch (...) {
    }
  }
  static VOID WINAPI onRouteChange(PVOID self, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    if (row == nullptr || !counted(type) || row->DestinationPrefix.PrefixLength != 0) return;
    try {
      static_cast<WinNotices*>(self)->onRoute_(row->InterfaceLuid.Value);
    } catch (...) {
    }
  }

  std::function<void(LUID)> onInterface_, onRoute_;
  HANDLE iface_ = nullptr;
  HANDLE route_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<Notices>> listen(std::function<void(LUID)> onInterface,
                                              std::function<void(LUID)> onRoute) {
  auto n = std::make_unique<WinNotices>(std::move(onInterface), std::move(onRoute));
  if (auto ok = n->Register(); !ok) return base::Fail(ok.error());
  return std::unique_ptr<Notices>(std::move(n));
}

std::optional<Row> interfaceRow(LUID luid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  if (GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
  return Row{base::Narrow(row.Alias), static_cast<uint32_t>(row.Type)};
}

base::Result<LUID> InterfaceLUID(uint32_t index) {
  NET_LUID luid{};
  DWORD rc = ConvertInterfaceIndexToLuid(index, &luid);
  if (rc != NO_ERROR) return base::Fail(base::SystemError("ConvertInterfaceIndexToLuid", rc));
  return LUID{luid.Value};
}

base::Result<LUID> LUIDByGUID(const std::array<uint8_t, 16>& bytes) {
  GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  NET_LUID luid{};
  DWORD rc = ConvertInterfaceGuidToLuid(&guid, &luid);
  if (rc != NO_ERROR) return base::Fail(base::SystemError("ConvertInterfaceGuidToLuid", rc));
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  rc = GetIfEntry2(&row);
  if (rc != NO_ERROR) return base::Fail(base::SystemError("GetIfEntry2", rc));
  return LUID{luid.Value};
}

}  // namespace netwatch
