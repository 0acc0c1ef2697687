// The account-bound rights and repair undo for the console user, another user, and unelevated and elevated
// administrators.
#include "service/internal/app/account/rights.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

// A fixed set of callers is run through the owner rules, the SID check, the repair book and the
// privilege levels. The helper code() turns each optional refusal into a word, so that passing and
// the different refusals can be compared as plain strings.
constexpr char kOwner[] = "S-1-5-21-1000-1001";
const peer::Info kOwnerUser{.Known = true, .PID = 10, .Session = 1, .User = kOwner};
const peer::Info kOtherUser{.Known = true, .PID = 11, .Session = 2, .User = "S-1-5-21-1000-2002"};
// An administrator who is not elevated: enough for undo level 1, but not for level 2 or for
// another user's account.
const peer::Info kFilteredAdmin{.Known = true, .PID = 12, .Session = 2, .User = "S-1-5-21-1000-3003", .Admin = true};
const peer::Info kElevatedAdmin{
    .Known = true, .PID = 13, .Session = 2, .User = "S-1-5-21-1000-4004", .Elevated = true, .Admin = true};
// The SID stays empty, to show that a caller without one is not taken for the owner, even when no
// owner is known.
const peer::Info kNoSid{.Known = true, .PID = 14, .Session = 1};

std::string code(const std::optional<Refusal>& r) { return r ? r->error.code : "pass"; }

TEST(Rights, OwnerRules) {
  struct Case {
    const peer::Info* caller;
    const char* only;          // with the owner known
    const char* strict;        // with the owner known
    const char* strictNobody;  // with no owner known
  };
  // OwnerOnly with no owner has no column, because every row expects it to pass.
  const Case cases[] = {
      {nullptr, "pass", "pass", "pass"},
      {&kOwnerUser, "pass", "pass", "no_token"},
      {&kOtherUser, "not_admin", "not_admin", "no_token"},
      {&kFilteredAdmin, "not_admin", "not_admin", "no_token"},
      {&kElevatedAdmin, "pass", "pass", "pass"},
      {&kNoSid, "not_admin", "not_admin", "no_token"},
  };
  for (const auto& c : cases) {
    // The in-process caller is null, so its label in a failure message cannot come from the User
    // field.
    auto who = c.caller ? c.caller->User : "service";
    EXPECT_EQ(code(OwnerOnly(c.caller, kOwner)), c.only) << who;
    EXPECT_EQ(code(OwnerOnly(c.caller, "")), "pass") << who;
    EXPECT_EQ(code(OwnerStrict(c.caller, kOwner)), c.strict) << who;
    EXPECT_EQ(code(OwnerStrict(c.caller, "")), c.strictNobody) << who;
  }
  EXPECT_EQ(OwnerOnly(&kOtherUser, kOwner)->error.message,
            "В Orvanta VPN вошли под другим пользователем Windows — это доступно только ему или администратору.");
  EXPECT_EQ(OwnerStrict(&kOwnerUser, "")->logLine, "привязка почты: неизвестно, кто вошёл в аккаунт, отклонено");
}

TEST(Rights, OwnerOfTakesOnlyPlainSids) {
  EXPECT_EQ(OwnerOf(&kOwnerUser), kOwner);
  EXPECT_EQ(OwnerOf(nullptr), "");
  peer::Info unknown = kOwnerUser;
  unknown.Known = false;
  EXPECT_EQ(OwnerOf(&unknown), "");
  // One case for each way to fail: 4 characters where 5 are needed, letters after the prefix, a
  // lower-case prefix, and 4 + 181 = 185 characters, one over the limit.
  for (const std::string& sid :
       {std::string("S-1-"), std::string("S-1-5-21-abc"), std::string("s-1-5-18"), "S-1-" + std::string(181, '1')}) {
    peer::Info p = kOwnerUser;
    p.User = sid;
    EXPECT_EQ(OwnerOf(&p), "") << sid;
  }
  peer::Info longest = kOwnerUser;
  // 4 + 180 = 184 characters, exactly the longest accepted.
  longest.User = "S-1-" + std::string(180, '1');
  EXPECT_EQ(OwnerOf(&longest), longest.User);
}

TEST(Rights, UndoBelongsToWhoAppliedWithTheActionsLevel) {
  FixBook book;
  book.Remember({{.action = "proxy.clear", .ok = true, .fixId = "f1"},
                 {.action = "dns.flush", .ok = true, .fixId = "f2"},
                 {.action = "winsock.reset", .ok = true, .fixId = "f3"},
                 {.action = "dns.flush", .ok = false, .fixId = "f4"}},
                &kOwnerUser);
  book.Remember({{.action = "dns.flush", .ok = true, .fixId = "f5"}}, &kFilteredAdmin);
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "f1")), "pass");       // level 0
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "f2")), "not_admin");  // level 1, not an administrator
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "f3")), "not_admin");  // level 2
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "f4")), "not_admin");  // failed: never remembered
  EXPECT_EQ(code(book.MayUndo(&kFilteredAdmin, "f5")), "pass");
  // The action is level 0, so the refusal comes from the SID that differs from the recorded one.
  EXPECT_EQ(code(book.MayUndo(&kOtherUser, "f1")), "not_admin");
  // Elevation passes before the book is looked up, so neither the recorded user nor the action
  // counts.
  EXPECT_EQ(code(book.MayUndo(&kElevatedAdmin, "f3")), "pass");
  // A null caller passes even for an id that was never remembered.
  EXPECT_EQ(code(book.MayUndo(nullptr, "unknown")), "pass");

  // The book holds f1, f2, f3 and f5 by now. A hundred more make 104 in turn, so those four are
  // dropped one by one and n0 becomes the oldest kept.
  for (int i = 0; i < 100; ++i) {
    book.Remember({{.action = "proxy.clear", .ok = true, .fixId = "n" + std::to_string(i)}}, &kOwnerUser);
  }
  // The same caller passed for this id above; only the lost record makes the difference.
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "f1")), "not_admin");  // dropped as the oldest
  EXPECT_EQ(code(book.MayUndo(&kOwnerUser, "n0")), "pass");
  EXPECT_EQ(book.MayUndo(&kOwnerUser, "f1")->error.message,
            "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.");
}

TEST(Rights, Levels) {
  EXPECT_TRUE(PeerHas(nullptr, 2));
  EXPECT_TRUE(PeerHas(&kFilteredAdmin, 1));
  EXPECT_FALSE(PeerHas(&kFilteredAdmin, 2));
  // A level above 2 is treated as 2, not refused as unknown.
  EXPECT_TRUE(PeerHas(&kElevatedAdmin, 7));
  EXPECT_FALSE(PeerHas(&kOtherUser, 1));
  // Only Local is set, with neither Elevated nor Admin, so this pins that a local caller counts as
  // elevated.
  peer::Info local{.Local = true};
  EXPECT_TRUE(PeerHas(&local, 2));
}

}  // namespace
}  // namespace app
