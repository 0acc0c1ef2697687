/*
 * Pins the wire form of the records by comparing encoded JSON as exact text, so a changed name,
 * member order or choice between Member and Optional fails here. Decoding starts from hand-written
 * JSON to cover letter case, null, absent and unknown members. A deliberate change to a record
 * needs its expected text changed along with it.
 */
#include <gtest/gtest.h>

#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/report.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/status.hpp"

namespace ipc {
namespace {

TEST(Records, AFindingKeepsUnknownMembersAfterItsOwnInByteOrder) {
  auto f = json::Decode<Finding>(
      R"({"ID":"proxy.stale","severity":"warn","title":"T","detail":"D","zeta":1.50,"Alpha":{"b": [1, 2]}})");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->id, "proxy.stale");  // matched without regard to case, not kept
  // "Alpha" precedes "zeta" because upper-case letters have lower byte values. The number keeps
  // its text 1.50, while the spaces inside the list are gone.
  EXPECT_EQ(json::Encode(*f),
            R"({"id":"proxy.stale","severity":"warn","title":"T","detail":"D","Alpha":{"b":[1,2]},"zeta":1.50})");
}

TEST(Records, AReportWithoutUnknownMembersWritesItsPlainForm) {
  Report r;
  r.id = "r1";
  r.createdAt = 1767225600;
  r.os = "windows";
  Check c;
  c.id = "dns.system";
  c.group = "dns";
  c.title = "DNS";
  r.checks.push_back(c);
  EXPECT_EQ(json::Encode(r),
            R"({"id":"r1","createdAt":1767225600,"os":"windows","findings":[],)"
            R"("checks":[{"id":"dns.system","group":"dns","title":"DNS","ok":null,"detail":""}],"summary":""})");
  // A null verdict must come back as no value; reading it as false would turn it into a failed
  // check.
  auto back = json::Decode<Report>(json::Encode(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->checks.at(0).ok.has_value());
}

TEST(Records, FramesAndErrors) {
  ErrorInfo e{"bad_params", "Неизвестный метод.", "", ""};
  EXPECT_EQ(e.Error(), "bad_params: Неизвестный метод.");

  // A raw {} counts as present and is written, unlike the default Raw in the failed response
  // below.
  Response ok{7, json::Raw::From("{}").value(), std::nullopt};
  EXPECT_EQ(json::Encode(ok), R"({"id":7,"result":{}})");
  Response failed{0, {}, e};
  EXPECT_EQ(json::Encode(failed), R"({"id":0,"error":{"code":"bad_params","message":"Неизвестный метод."}})");

  auto req = json::Decode<Request>(R"({"ID":3,"Method":"settings.set","params":{"killSwitch": true}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id, 3);
  EXPECT_EQ(req->params.text(), R"({"killSwitch": true})");
  // A number sent as text is refused, not converted.
  EXPECT_FALSE(json::Decode<Request>(R"({"id":"3","method":"status"})"));
}

TEST(Records, SettingsPatchTellsAbsentAndNullFromAValue) {
  auto p = json::Decode<SettingsPatch>(R"({"killSwitch":false,"mode":null,"gameProcesses":[]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->killSwitch, false);
  EXPECT_FALSE(p->mode);
  ASSERT_TRUE(p->gameProcesses);
  EXPECT_TRUE(p->gameProcesses->empty());
  EXPECT_FALSE(p->bypassProcesses);

  // autostart is not set here, yet true is expected: that is its default.
  Settings s{.mode = "tun", .gameRoute = "direct"};
  EXPECT_EQ(json::Encode(s), R"({"mode":"tun","killSwitch":false,"autoConnect":false,"autostart":true,)"
                             R"("bypassProcesses":[],"gameMode":false,"gameRoute":"direct","gameProcesses":[]})");
}

TEST(Records, StatusLeavesOutWhatIsEmpty) {
  Status s;
  s.state = "disconnected";
  s.mode = "tun";
  EXPECT_EQ(json::Encode(s), R"({"state":"disconnected","mode":"tun","killSwitch":{"enabled":false,"active":false},)"
                             R"("loggedIn":false,"rxBytes":0,"txBytes":0})");
}

}  // namespace
}  // namespace ipc
