// The lab's filtering platform refuses what the system refuses, and ends a session's objects with it. Built for
// the Windows target only: it calls the platform directly.
#include <windows.h>

#include <fwpmu.h>

#include <gtest/gtest.h>
#include <cstring>

#include "lab/testing/scratch.hpp"
#include "lab/wine/wfp/wfp.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace {

// A layer or condition field is found by these values, so they must match the platform's own keys
// exactly; a layer key it does not know is refused with FWP_E_LAYER_NOT_FOUND.
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
// This key and the next differ only in their last byte. Each also serves as an unknown key of
// another kind: kProvider as a layer or sublayer that does not exist, kSublayer as a provider not
// yet added.
constexpr GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSublayer = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// The platform's codes are HRESULTs; its calls return them as DWORDs.
constexpr DWORD code(HRESULT h) { return static_cast<DWORD>(h); }

// Holds one open session per test. The add helpers work through `engine`, so swapping that handle
// makes them act for another session.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running but not TearDown, which then finds `engine`
    // still null.
    if (!labwfp::Available()) GTEST_SKIP() << "no lab filtering platform here";
    engine = open();
    ASSERT_NE(engine, nullptr);
  }
  // A test that closes `engine` itself must set it to null or to a new session, or the dead handle
  // is closed again here.
  void TearDown() override {
    if (engine != nullptr) FwpmEngineClose0(engine);
  }

  // The default flag 1 makes the session dynamic: what is added through it goes when it ends.
  // EXPECT is used because ASSERT cannot return from a function with a result; SetUp catches the
  // null handle.
  static HANDLE open(UINT32 flags = 1) {
    FWPM_SESSION0 session{};
    session.flags = flags;
    HANDLE h = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h), ERROR_SUCCESS);
    return h;
  }
  // Flag 1 asks for a persistent provider, which a dynamic session may not add. A null name is
  // passed on as it is, to provoke the refusal.
  DWORD addProvider(const GUID& key, UINT32 flags = 0, const wchar_t* name = L"lab") {
    FWPM_PROVIDER0 p{};
    p.providerKey = key;
    p.displayData.name = const_cast<wchar_t*>(name);
    p.flags = flags;
    return FwpmProviderAdd0(engine, &p, nullptr);
  }
  // The platform's struct holds the provider key as a non-const pointer, so callers pass a local
  // copy of the constant.
  DWORD addSublayer(const GUID& key, GUID* provider) {
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = key;
    s.displayData.name = const_cast<wchar_t*>(L"lab");
    s.providerKey = provider;
    s.weight = 100;
    return FwpmSubLayerAdd0(engine, &s, nullptr);
  }
  // A block of UDP to any address on a layer, in the test's sublayer; `edit` changes it before the add.
  DWORD addFilter(const std::function<void(FWPM_FILTER0&, FWPM_FILTER_CONDITION0&)>& edit = {}) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = kProtocol;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT8;
    // 17 is the IP protocol number of UDP; the protocol field is compared as 8 bits.
    c.conditionValue.uint8 = 17;
    FWPM_FILTER0 f{};
    f.displayData.name = const_cast<wchar_t*>(L"lab: udp");
    f.layerKey = kConnectV4;
    f.subLayerKey = kSublayer;
    f.weight.type = FWP_UINT64;
    // A 64-bit weight is passed by pointer, so the value lives in the fixture and outlasts the
    // call.
    f.weight.uint64 = &weight;
    f.numFilterConditions = 1;
    f.filterCondition = &c;
    f.action.type = FWP_ACTION_BLOCK;
    // The edit comes last, so it spoils one aspect of an otherwise valid filter. `f` points at
    // `c`, so a change to the condition also reaches the platform.
    if (edit) edit(f, c);
    UINT64 id = 0;
    return FwpmFilterAdd0(engine, &f, nullptr, &id);
  }

  HANDLE engine = nullptr;
  UINT64 weight = 5;
};

TEST_F(Platform, RefusesWhatTheSystemRefuses) {
  GUID provider = kProvider;
  ASSERT_EQ(addProvider(kProvider), ERROR_SUCCESS);
  EXPECT_EQ(addProvider(kProvider), code(FWP_E_ALREADY_EXISTS));
  // The key is new, so the refusal can only come from the flag, not from a duplicate.
  EXPECT_EQ(addProvider(kSublayer, 1), code(FWP_E_DYNAMIC_SESSION_IN_PROGRESS)) << "a lasting provider";
  EXPECT_EQ(addProvider(kSublayer, 0, nullptr), code(FWP_E_NULL_DISPLAY_NAME));
  // Both attempts to add a provider under this key were refused above, so the sublayer names a
  // provider that does not exist.
  GUID unknown = kSublayer;
  EXPECT_EQ(addSublayer(kSublayer, &unknown), code(FWP_E_PROVIDER_NOT_FOUND));
  ASSERT_EQ(addSublayer(kSublayer, &provider), ERROR_SUCCESS);
  // The unedited filter must be accepted first: then each refusal below is due to its edit alone.
  ASSERT_EQ(addFilter(), ERROR_SUCCESS);

  FWP_V4_ADDR_AND_MASK v4{0xCB007100, 0xFFFFFF00};
  FWP_V4_ADDR_AND_MASK holes{0xCB007100, 0xFF00FF00};
  // Each row is paired by position with `codes` below, so a new case needs an entry at the same
  // place in both.
  const std::pair<const char*, std::function<void(FWPM_FILTER0&, FWPM_FILTER_CONDITION0&)>> refused[] = {
      {"no name", [](auto& f, auto&) { f.displayData.name = nullptr; }},
      {"lasting", [](auto& f, auto&) { f.flags = 1; }},
      {"unknown layer", [](auto& f, auto&) { f.layerKey = kProvider; }},
      {"unknown sublayer", [](auto& f, auto&) { f.subLayerKey = kProvider; }},
      {"unknown provider", [](auto& f, auto&) { f.providerKey = const_cast<GUID*>(&kSublayer); }},
      {"protocol as 16 bits", [](auto&, auto& c) { c.conditionValue.type = FWP_UINT16; }},
      {"IPv4 mask on IPv6",
       [&](auto& f, auto& c) {
         // The layer and field are valid together; only the IPv4 value type does not fit an IPv6
         // address.
         f.layerKey = kConnectV6;
         c.fieldKey = kRemoteAddress;
         c.conditionValue.type = FWP_V4_ADDR_MASK;
         c.conditionValue.v4AddrMask = &v4;
       }},
      {"mask with holes",
       [&](auto&, auto& c) {
         // The field is changed along with the type, so that the type fits and the mask itself is
         // what gets refused.
         c.fieldKey = kRemoteAddress;
         c.conditionValue.type = FWP_V4_ADDR_MASK;
         c.conditionValue.v4AddrMask = &holes;
       }},
      {"flags match on a number", [](auto&, auto& c) { c.matchType = FWP_MATCH_FLAGS_ALL_SET; }},
      {"one-byte weight past the range",
       [](auto& f, auto&) {
         // An 8-bit weight picks a range from 0 to 15, so 16 is the first value refused.
         f.weight.type = FWP_UINT8;
         f.weight.uint8 = 16;
       }},
      {"64-bit weight without its value", [&](auto& f, auto&) { f.weight.uint64 = nullptr; }},
      {"callout", [](auto& f, auto&) { f.action.type = FWP_ACTION_CALLOUT_TERMINATING; }},
      {"conditions missing", [](auto& f, auto&) { f.filterCondition = nullptr; }},
  };
  const DWORD codes[] = {code(FWP_E_NULL_DISPLAY_NAME),   code(FWP_E_DYNAMIC_SESSION_IN_PROGRESS),
                         code(FWP_E_LAYER_NOT_FOUND),     code(FWP_E_SUBLAYER_NOT_FOUND),
                         code(FWP_E_PROVIDER_NOT_FOUND),  code(FWP_E_TYPE_MISMATCH),
                         code(FWP_E_TYPE_MISMATCH),       code(FWP_E_INVALID_NET_MASK),
                         code(FWP_E_MATCH_TYPE_MISMATCH), code(FWP_E_INVALID_WEIGHT),
                         code(FWP_E_NULL_POINTER),        code(FWP_E_CALLOUT_NOT_FOUND),
                         code(FWP_E_NULL_POINTER)};
  for (size_t i = 0; i < std::size(refused); i++) EXPECT_EQ(addFilter(refused[i].second), codes[i]) << refused[i].first;
  // The one filter counted is the unedited one added before the table.
  EXPECT_EQ(labwfp::FilterCount(), 1u) << "refused filters leave nothing";

  GUID none{};
  none.Data1 = 7;
  EXPECT_EQ(FwpmFilterDeleteByKey0(engine, &none), code(FWP_E_FILTER_NOT_FOUND));
  FWP_BYTE_BLOB* id = nullptr;
  EXPECT_EQ(FwpmGetAppIdFromFileName0(L"C:\\no\\such\\program.exe", &id), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FwpmEngineClose0(engine), ERROR_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), ERROR_INVALID_HANDLE);
  // TearDown must not close this handle a third time.
  engine = nullptr;
  EXPECT_EQ(labwfp::FilterCount(), 0u) << "the session's end takes its filters";
}

TEST_F(Platform, SessionsEndOnlyTheirOwnObjects) {
  GUID provider = kProvider;
  ASSERT_EQ(addProvider(kProvider), ERROR_SUCCESS);
  ASSERT_EQ(addSublayer(kSublayer, &provider), ERROR_SUCCESS);
  ASSERT_EQ(addFilter(), ERROR_SUCCESS);
  HANDLE other = open();
  // From here the helpers add through the second session; the swap back below leaves `other`
  // holding it again, ready to be closed.
  std::swap(engine, other);
  EXPECT_EQ(addProvider(kProvider), code(FWP_E_ALREADY_EXISTS)) << "one platform for the whole machine";
  EXPECT_EQ(addFilter(), ERROR_SUCCESS) << "another session may use the sublayer";
  std::swap(engine, other);
  FwpmEngineClose0(other);
  // Two filters were in place, one per session; closing the second session takes only its own.
  EXPECT_EQ(labwfp::FilterCount(), 1u);
  // The first session's UDP filter still blocks protocol 17. Protocol 6, TCP, meets no filter and
  // is permitted by default.
  EXPECT_EQ(labwfp::Classify({.layer = 0, .remote = "203.0.113.1", .proto = 17}).verdict, labwfp::Verdict::kBlock);
  EXPECT_EQ(labwfp::Classify({.layer = 0, .remote = "203.0.113.1", .proto = 6}).verdict, labwfp::Verdict::kPermit);
}

// The engine asks for a program's identifier by its long path: a short (8.3) path permits the same program.
TEST_F(Platform, ShortPathNamesTheSameProgram) {
  labtest::Scratch dir("orv-ks-");
  std::string longPath = dir / "a program with a long name.exe";
  // The file must exist, since a short name can only be looked up for a real file.
  ASSERT_TRUE(files::WriteFile(longPath, "MZ"));
  std::wstring wide(longPath.begin(), longPath.end());
  wchar_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW(wide.c_str(), shortPath, MAX_PATH);
  // The call returns 0 on failure and the needed size when the buffer is too small. An unchanged
  // path means the volume gave no short name, and the test would prove nothing.
  if (n == 0 || n >= MAX_PATH || std::wstring(shortPath) == wide) GTEST_SKIP() << "no short names here";
  std::string shortText(shortPath, shortPath + n);

  auto ks = killswitch::NewEngine(killswitch::kService);
  ASSERT_TRUE(ks->Apply(killswitch::Policy{.Block = true, .XrayPath = shortText}));
  // The policy was given the short path and the packet carries the long one, so a permit shows
  // that both lead to the same identifier.
  auto j = labwfp::Classify({.layer = 0, .program = longPath, .remote = "203.0.113.10", .remotePort = 443});
  EXPECT_EQ(j.verdict, labwfp::Verdict::kPermit);
  // The verdict alone could come from another permit or from the default, so the deciding filter's
  // name is checked too.
  EXPECT_EQ(j.by, "Orvanta VPN: xray");
}

// What the engine installed can be read back whole, as a diagnosis reads it, and removed by id.
TEST_F(Platform, EnumerationGivesTheFiltersBack) {
  auto ks = killswitch::NewEngine(killswitch::kService);
  ASSERT_TRUE(ks->Apply(killswitch::Policy{.Block = true, .BlockOutsideDNS = true, .BlockIPv6 = true, .TunLUID = 9}));
  // Counts the filters on all layers, while the enumeration below sees one layer only.
  const uint32_t installed = labwfp::FilterCount();

  // Must equal the provider key the kill switch puts on its filters, because the template selects
  // by provider and layer together.
  GUID provider = {0x6f1c2a7e, 0x3b54, 0x4e2d, {0x9a, 0x61, 0x0d, 0x5e, 0x7c, 0x21, 0xf4, 0x01}};
  FWPM_FILTER_ENUM_TEMPLATE0 tmpl{};
  tmpl.providerKey = &provider;
  tmpl.layerKey = kConnectV6;
  HANDLE e = nullptr;
  ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &tmpl, &e), ERROR_SUCCESS);
  std::vector<std::wstring> names;
  std::vector<UINT64> ids;
  bool sawV6Prefix = false;
  while (true) {
    FWPM_FILTER0** page = nullptr;
    UINT32 n = 0;
    // Pages of three split the eight filters into 3, 3 and 2; the empty page after them ends the
    // loop.
    ASSERT_EQ(FwpmFilterEnum0(engine, e, 3, &page, &n), ERROR_SUCCESS);
    if (n == 0) break;
    for (UINT32 i = 0; i < n; i++) {
      // Names and ids are copied out because the page's memory is freed at the end of each round.
      names.emplace_back(page[i]->displayData.name);
      ids.push_back(page[i]->filterId);
      EXPECT_EQ(std::memcmp(&page[i]->layerKey, &kConnectV6, sizeof(GUID)), 0);
      for (UINT32 c = 0; c < page[i]->numFilterConditions; c++) {
        const auto& v = page[i]->filterCondition[c].conditionValue;
        // The value is a union, so the type is tested before the pointer is followed.
        if (v.type == FWP_V6_ADDR_MASK && v.v6AddrMask->prefixLength == 10 && v.v6AddrMask->addr[0] == 0xfe)
          sawV6Prefix = true;
      }
    }
    FwpmFreeMemory0(reinterpret_cast<void**>(&page));
    EXPECT_EQ(page, nullptr);
  }
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, e), ERROR_SUCCESS);
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, e), ERROR_INVALID_HANDLE);
  ASSERT_EQ(names.size(), 8u) << "the connect IPv6 layer of that policy: no tunnel permit there";
  EXPECT_EQ(names.front(), L"Orvanta VPN: loopback");
  EXPECT_EQ(names.back(), L"Orvanta VPN: всё остальное");
  EXPECT_TRUE(sawV6Prefix) << "fe80::/10 read back";

  // The provider cannot go while the kill switch's objects still refer to it.
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &provider), code(FWP_E_IN_USE));
  // The fixture's session deletes a filter that the kill switch's engine installed: the id is
  // valid across sessions. A second delete finds nothing, and the total drops by exactly one.
  EXPECT_EQ(FwpmFilterDeleteById0(engine, ids.front()), ERROR_SUCCESS);
  EXPECT_EQ(FwpmFilterDeleteById0(engine, ids.front()), code(FWP_E_FILTER_NOT_FOUND));
  EXPECT_EQ(labwfp::FilterCount(), installed - 1);
}

// The providers are listed with their display data, flags and service, in pages; one of a session that ends goes.
TEST_F(Platform, ListsProvidersWithWhatTheyWereAddedWith) {
  FWPM_PROVIDER0 p{};
  p.providerKey = kProvider;
  p.displayData.name = const_cast<wchar_t*>(L"Lab VPN");
  p.displayData.description = const_cast<wchar_t*>(L"kill switch");
  p.serviceName = const_cast<wchar_t*>(L"LabVpnSvc");
  ASSERT_EQ(FwpmProviderAdd0(engine, &p, nullptr), ERROR_SUCCESS);
  // This second provider has no description or service name, which is why the loop below tests
  // both for null.
  ASSERT_EQ(addProvider(kSublayer), ERROR_SUCCESS);
  HANDLE e = nullptr;
  ASSERT_EQ(FwpmProviderCreateEnumHandle0(engine, nullptr, &e), ERROR_SUCCESS);
  std::vector<std::wstring> seen;
  // `n` starts at 1 only to enter the loop; after that it is the size of the last page, and 0 ends
  // the listing.
  for (UINT32 n = 1; n > 0;) {
    FWPM_PROVIDER0** page = nullptr;
    ASSERT_EQ(FwpmProviderEnum0(engine, e, 1, &page, &n), ERROR_SUCCESS);
    for (UINT32 i = 0; i < n; i++) {
      const FWPM_PROVIDER0& got = *page[i];
      std::wstring line = got.displayData.name;
      if (got.displayData.description != nullptr) line += L"|" + std::wstring(got.displayData.description);
      if (got.serviceName != nullptr) line += L"|" + std::wstring(got.serviceName);
      // Other providers may be listed as well, so only the line of the one under test is kept.
      if (std::memcmp(&got.providerKey, &kProvider, sizeof(GUID)) == 0) seen.insert(seen.begin(), line);
    }
    FwpmFreeMemory0(reinterpret_cast<void**>(&page));
  }
  EXPECT_EQ(FwpmProviderDestroyEnumHandle0(engine, e), ERROR_SUCCESS);
  EXPECT_EQ(FwpmProviderDestroyEnumHandle0(engine, e), ERROR_INVALID_HANDLE);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), L"Lab VPN|kill switch|LabVpnSvc");

  // Ending the session should take its providers along. The new session goes into `engine`, so
  // TearDown closes it.
  FwpmEngineClose0(engine);
  engine = open();
  ASSERT_EQ(FwpmProviderCreateEnumHandle0(engine, nullptr, &e), ERROR_SUCCESS);
  FWPM_PROVIDER0** page = nullptr;
  UINT32 n = 0;
  ASSERT_EQ(FwpmProviderEnum0(engine, e, 16, &page, &n), ERROR_SUCCESS);
  for (UINT32 i = 0; i < n; i++)
    EXPECT_NE(std::memcmp(&page[i]->providerKey, &kProvider, sizeof(GUID)), 0) << "ended with its session";
  FwpmFreeMemory0(reinterpret_cast<void**>(&page));
  EXPECT_EQ(FwpmProviderDestroyEnumHandle0(engine, e), ERROR_SUCCESS);
}

// The child side of the next test: holds a kill-switch filter set until its input ends.
TEST(PlatformChild, HoldsFiltersUntilItsInputEnds) {
  // With no buffer the call returns the size needed, or 0 if the variable is unset, so an ordinary
  // run of all tests skips this one instead of waiting on input.
  if (GetEnvironmentVariableW(L"ORV_WFP_CHILD", nullptr, 0) == 0) GTEST_SKIP() << "run by the platform's tests";
  // `ks` stays in scope through the read loop, so the filters remain while the parent inspects
  // them.
  auto ks = killswitch::NewEngine(killswitch::kService);
  ASSERT_TRUE(ks->Apply(killswitch::Policy{.Block = true}));
  std::printf("filters-ready\n");
  // Output to a pipe is buffered; without the flush the parent would wait for the marker until its
  // deadline.
  std::fflush(stdout);
  char c;
  DWORD n = 0;
  // Bytes read are thrown away. When the parent closes its end of the pipe, the read fails or
  // returns nothing, and the test finishes.
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

// The platform is the machine's, not a process's: another program's filters judge this one's packets, and they end
// with that program, however it ends.
TEST_F(Platform, AnotherProcessesFiltersCountAndEndWithIt) {
  auto self = files::ModulePath();
  ASSERT_TRUE(self);
  const labwfp::Packet other{.layer = 0, .program = "", .remote = "203.0.113.10", .proto = 6, .remotePort = 443};
  // Each round ends by checking that no filters are left, so the next one starts its count from
  // zero.
  for (bool kill : {true, false}) {
    // The child inherits the variable at its start, so it is set just before and cleared right
    // after, leaving this process without it.
    SetEnvironmentVariableW(L"ORV_WFP_CHILD", L"1");
    auto child = proc::Process::Start({.program = *self,
                                       .args = {"--gtest_filter=PlatformChild.*"},
                                       .in = proc::Stdio::kPipe,
                                       .out = proc::Stdio::kPipe});
    SetEnvironmentVariableW(L"ORV_WFP_CHILD", nullptr);
    ASSERT_TRUE(child) << child.error().Message();
    std::string seen;
    char buf[256];
    // One deadline of 60 seconds covers both the wait for the marker and the wait for the child's
    // exit.
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    // The test runner prints its own lines first, and a read may cut the marker in two, such as
    // "filters-" and "ready", so the search runs over everything received so far.
    while (seen.find("filters-ready") == std::string::npos) {
      auto n = child->Stdout()->Read(ctx, buf);
      // An end of output here means the child stopped before its filters were up; what it printed
      // is shown with the failure.
      ASSERT_TRUE(n && *n > 0) << seen;
      seen.append(buf, *n);
    }
    // The exact size of the set for a policy with only Block on; it changes whenever the kill
    // switch adds or drops a filter for that policy.
    EXPECT_EQ(labwfp::FilterCount(), 34u);
    auto j = labwfp::Classify(other);
    EXPECT_EQ(j.verdict, labwfp::Verdict::kBlock);
    EXPECT_EQ(j.by, "Orvanta VPN: всё остальное");

    if (kill) {
      // A killed child runs no cleanup, so the filters can vanish only because the platform ends a
      // dead process's session.
      ASSERT_TRUE(child->Kill(9));
    } else {
      child->Stdin()->Close();
    }
    // The count is meaningful only once the child is gone, so its exit is awaited first.
    ASSERT_TRUE(child->Wait(ctx));
    EXPECT_EQ(labwfp::FilterCount(), 0u) << (kill ? "killed" : "ended");
    // The same packet that was blocked above now passes, so the block came from the child's
    // filters.
    EXPECT_EQ(labwfp::Classify(other).verdict, labwfp::Verdict::kPermit);
  }
}

}  // namespace
