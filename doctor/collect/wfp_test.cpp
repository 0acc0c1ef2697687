// The filtering-platform section: paging, which filters are kept, and the engine itself where the lab has one.
#include "doctor/collect/wfp.hpp"

#include <gtest/gtest.h>

#include "lab/testing/testing.hpp"

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on
#endif

namespace doctor::collect {
namespace {

constexpr std::string_view kConnect4 = "C38D57D1-05A7-4C33-904F-7FBCEEE60E82";

// An engine that hands out the given lists in pages and counts the requests.
class fakeEngine final : public WFPEngine {
 public:
  std::vector<WFPProvider> provs;
  std::vector<WFPRawFilter> flts;
  bool providersFail = false;
  int filterRequests = 0;
  std::optional<int> failFilterRequest;

  base::Status openProviders() override {
    if (providersFail) return base::Fail("нет перечисления поставщиков");
    return base::Ok();
  }
  base::Result<std::vector<WFPProvider>> providers(uint32_t max) override { return page(provs, provAt_, max); }
  base::Status openFilters() override { return base::Ok(); }
  base::Result<std::vector<WFPRawFilter>> filters(uint32_t max) override {
    int n = filterRequests++;
    if (failFilterRequest && *failFilterRequest == n) return base::Fail("код 5");
    return page(flts, fltAt_, max);
  }

 private:
  template <typename T>
  static std::vector<T> page(const std::vector<T>& all, size_t& at, uint32_t max) {
    std::vector<T> out;
    while (at < all.size() && out.size() < max) out.push_back(all[at++]);
    return out;
  }
  size_t provAt_ = 0, fltAt_ = 0;
};

WFPRawFilter persistentBlock(std::string name, std::string provider = {}) {
  return {.Key = "AAAAAAAA-0000-0000-0000-000000000001",
          .Name = std::move(name),
          .ProviderKey = std::move(provider),
          .LayerKey = std::string(kConnect4),
          .Flags = kWFPPersistent,
          .ActionType = 0x1001};
}

TEST(WFP, KeepsOnlyPersistentFiltersThatAreNotMicrosofts) {
  fakeEngine e;
  e.provs = {{.Key = "11111111-0000-0000-0000-000000000000", .Name = "Microsoft Corporation"},
             {.Key = "22222222-0000-0000-0000-000000000000", .Name = "NordVPN", .ServiceName = "nordvpn-service"}};
  WFPRawFilter dynamic = persistentBlock("other's session filter");
  dynamic.Flags = 0;
  WFPRawFilter callout = persistentBlock("inspection", "22222222-0000-0000-0000-000000000000");
  callout.ActionType = 0x5003;
  callout.LayerKey = "12345678-0000-0000-0000-000000000000";
  callout.Flags = kWFPBootTime;
  e.flts = {persistentBlock("Microsoft's own", "11111111-0000-0000-0000-000000000000"),
            persistentBlock("Windows Defender Firewall rule"), dynamic, persistentBlock("NordVPN block all"), callout};
  auto st = readWFP(e);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Total, 5);
  ASSERT_EQ(st->Filters.size(), 2u);
  EXPECT_EQ(st->Filters[0].Name, "NordVPN block all");
  EXPECT_EQ(st->Filters[0].Layer, "connect4");
  EXPECT_EQ(st->Filters[0].Action, "block");
  EXPECT_EQ(st->Filters[0].Key, "aaaaaaaa-0000-0000-0000-000000000001");
  EXPECT_EQ(st->Filters[1].Layer, "other");
  EXPECT_EQ(st->Filters[1].Action, "callout");
  EXPECT_TRUE(st->Filters[1].BootTime);
  EXPECT_FALSE(st->Filters[1].Persistent);
  EXPECT_EQ(st->Providers.size(), 2u);

  // Without the providers' listing nothing is known of them, and the filters are read all the same.
  fakeEngine bare;
  bare.providersFail = true;
  bare.flts = {persistentBlock("NordVPN block all")};
  auto noProviders = readWFP(bare);
  ASSERT_TRUE(noProviders);
  EXPECT_TRUE(noProviders->Providers.empty());
  EXPECT_EQ(noProviders->Filters.size(), 1u);
}

TEST(WFP, PagesEndOnAShortPageAndAFailedOneFailsTheSection) {
  for (size_t count : {511u, 512u, 1100u}) {
    fakeEngine e;
    e.flts.assign(count, persistentBlock("x"));
    auto st = readWFP(e);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Total, static_cast<int64_t>(count));
    EXPECT_EQ(e.filterRequests, static_cast<int>(count / kWFPFilterPage + 1)) << count;
  }
  fakeEngine failing;
  failing.flts.assign(600, persistentBlock("x"));
  failing.failFilterRequest = 1;
  auto st = readWFP(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "перечислить фильтры WFP: код 5");

  Snapshot s;
  EXPECT_EQ(collectWFP(s).error().Message(), "нужны права администратора");
  EXPECT_FALSE(s.WFP);
}

TEST(WFP, WordLists) {
  EXPECT_TRUE(isMicrosoftText("Windows Firewall"));
  EXPECT_FALSE(isMicrosoftText("WindowsVPN"));
  EXPECT_TRUE(isAVText("Kaspersky Anti-Virus WFP provider"));
  EXPECT_FALSE(isAVText("NordVPN"));
}

// The engine of the lab's filtering platform: a persistent filter that another program left is read back whole.
TEST(WFP, ReadsTheEnginesFilters) {
  Snapshot s;
  s.Admin = true;
#if defined(_WIN32)
  HANDLE h = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, 10, nullptr, nullptr, &h), 0u);
  GUID key = {0x5e1f0a11, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  FWPM_FILTER0 f{};
  f.filterKey = key;
  f.displayData.name = const_cast<wchar_t*>(L"ProtonVPN kill switch");
  f.flags = kWFPPersistent;
  f.layerKey = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};  // connect, IPv4
  f.weight.type = FWP_EMPTY;
  f.action.type = FWP_ACTION_BLOCK;
  UINT64 id = 0;
  ASSERT_EQ(FwpmFilterAdd0(h, &f, nullptr, &id), 0u);
  auto st = collectWFP(s);
  FwpmFilterDeleteByKey0(h, &key);
  FwpmEngineClose0(h);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(s.WFP);
  ASSERT_EQ(s.WFP->Filters.size(), 1u);
  const WFPFilter& got = s.WFP->Filters[0];
  EXPECT_EQ(got.Key, "5e1f0a11-1111-4222-8333-444455556666");
  EXPECT_EQ(got.Name, "ProtonVPN kill switch");
  EXPECT_EQ(got.Layer, "connect4");
  EXPECT_EQ(got.Action, "block");
  EXPECT_TRUE(got.Persistent);
  EXPECT_EQ(got.Conditions, 0);
  // Deleting a filter that is already gone gives the platform's not-found code.
  auto gone = wfpDeleteFilter("5e1f0a11-1111-4222-8333-444455556666");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().SystemCode(), static_cast<uint32_t>(FWP_E_FILTER_NOT_FOUND)) << gone.error().Message();
  auto bad = wfpDeleteFilter("not-a-guid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("ключ фильтра: ", 0), 0u) << bad.error().Message();
#else
  // The native target has no filtering platform: the section says so.
  auto st = collectWFP(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("WFP недоступен: ", 0), 0u) << st.error().Message();
#endif
}

}  // namespace
}  // namespace doctor::collect
