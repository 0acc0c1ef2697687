// The control channel's description, walked from the records' own json declarations.
#include "core/ipc/wire.hpp"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "core/ipc/account.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/report.hpp"
#include "core/ipc/settings.hpp"
#include "core/ipc/status.hpp"
#include "core/ipc/update.hpp"

namespace ipc {
namespace {

// These traits take containers apart: the primary template says no, and the specialization says
// yes and gives the element type as Item, which writeType then descends into. Only exact matches
// count, so a const or reference type would say no.
template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {
  using Item = T;
};
template <typename T>
struct isOrdered : std::false_type {};
template <typename T>
struct isOrdered<std::vector<std::pair<std::string, T>>> : std::true_type {
  using Item = T;
};
template <typename T>
struct isMap : std::false_type {};
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {
  using Item = T;
};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {
  using Item = T;
};
template <typename T>
struct isNullable : std::false_type {};
template <typename T>
struct isNullable<json::Nullable<T>> : std::true_type {
  using Item = T;
};

// The records of the channel by name. Every record that a described record holds must be named here: the walk stops
// at one that is not, so that no member goes undescribed.
class Book {
 public:
  // Stores the name at once but only a closure for the members, so a record may hold one that is
  // named later: Status comes before KillSwitchState. The closure captures this, so the Book must
  // stay in place until Text has run. Naming a type twice keeps the first name in names_ yet adds
  // a second entry to records_.
  template <typename T>
  void Record(std::string_view name) {
    names_.emplace(std::type_index(typeid(T)), std::string(name));
    records_.emplace_back(std::string(name), [this](json::Writer& w) { writeRecord<T>(w); });
  }
  // Looks the name up right away, unlike Record, so T must already have been named or nameOf
  // throws. Event works the same way.
  template <typename T>
  void Method(std::string_view method) {
    methods_.emplace_back(std::string(method), nameOf<T>());
  }
  void MethodWithoutRecord(std::string_view method) { methods_.emplace_back(std::string(method), std::nullopt); }
  template <typename T>
  void Event(std::string_view event) {
    events_.emplace_back(std::string(event), nameOf<T>());
  }

  // Runs the stored closures once all names are known and writes everything in the order of
  // registration. Indentation and the final line feed are part of the text compared with the
  // committed file, so changing these options makes that file stale.
  std::string Text() const {
    json::Writer w(json::EncodeOptions{.indent = true, .final_newline = true});
    w.BeginObject();
    w.Key("records");
    w.BeginObject();
    for (const auto& [name, write] : records_) {
      w.Key(name);
      write(w);
    }
    w.EndObject();
    writeTable(w, "methods", methods_);
    writeTable(w, "events", events_);
    w.EndObject();
    return w.Take();
  }

 private:
  using Table = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Keyed by the C++ type, so the caller needs no string. Throwing turns a forgotten Record line
  // into a failure instead of a reference to a name that the description never defines.
  template <typename T>
  std::string nameOf() const {
    auto it = names_.find(std::type_index(typeid(T)));
    if (it == names_.end()) throw std::logic_error(std::string("a record without a name: ") + typeid(T).name());
    return it->second;
  }

  static void writeTable(json::Writer& w, std::string_view key, const Table& table) {
    w.Key(key);
    w.BeginObject();
    for (const auto& [name, record] : table) {
      w.Key(name);
      if (record) {
        w.String(*record);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }

  template <typename T>
  void writeRecord(json::Writer& w) const {
    // writeMember sets this through its reference when it meets the Unknown entry, so the value is
    // final only after the walk, and "open" has to be written after "members".
    bool open = false;
    w.BeginObject();
    w.Key("members");
    w.BeginArray();
    // The comma fold calls writeMember from left to right, so members appear in the order kJson
    // declares them. Only the declarations are read; no object of type T is needed.
    std::apply([&](const auto&... m) { (writeMember(w, m, open), ...); }, T::kJson.members);
    w.EndArray();
    w.Key("open");
    w.Bool(open);
    w.EndObject();
  }

  template <typename D>
  void writeMember(json::Writer& w, const D& m, bool& open) const {
    // The entry for unknown members adds nothing to the array, and if constexpr keeps the branch
    // that reads a name and a type from being compiled for it. Finding gives six members and open
    // true, FixRef three and open false.
    if constexpr (std::is_same_v<D, json::UnknownDecl<typename D::Record>>) {
      open = true;
    } else {
      w.BeginObject();
      w.Key("name");
      w.String(m.name);
      w.Key("type");
      writeType<typename D::Type>(w);
      w.Key("omitEmpty");
      w.Bool(m.presence == json::Presence::kOmitEmpty);
      w.EndObject();
    }
  }

  // The order of the tests matters: bool is an integral type too and would come out as "int" if it
  // were asked second. Containers recurse through wrap until a plain type, an enum or a record
  // ends the descent: Finding::fixes gives {"list": {"record": "FixRef"}}.
  template <typename M>
  void writeType(json::Writer& w) const {
    if constexpr (std::is_same_v<M, bool>) {
      w.String("bool");
    } else if constexpr (std::is_integral_v<M>) {
      w.String("int");
    } else if constexpr (std::is_floating_point_v<M> || std::is_same_v<M, json::Number>) {
      w.String("number");
    } else if constexpr (std::is_same_v<M, std::string>) {
      w.String("string");
    } else if constexpr (std::is_same_v<M, json::Value> || std::is_same_v<M, json::Raw>) {
      w.String("any");
    } else if constexpr (isOrdered<M>::value) {
      // Asked before isVector, which matches a vector of pairs as well; the other way round the
      // walk would take the object for a list and fail on its pair element.
      wrap<typename isOrdered<M>::Item>(w, "map");
    } else if constexpr (isVector<M>::value) {
      wrap<typename isVector<M>::Item>(w, "list");
    } else if constexpr (isMap<M>::value) {
      wrap<typename isMap<M>::Item>(w, "map");
    } else if constexpr (isOptional<M>::value) {
      wrap<typename isOptional<M>::Item>(w, "optional");
    } else if constexpr (isNullable<M>::value) {
      wrap<typename isNullable<M>::Item>(w, "nullable");
    } else if constexpr (json::NamedEnum<M>) {
      w.BeginObject();
      w.Key("enum");
      w.BeginArray();
      // The M{} argument serves to pick JsonNames by the enum's type. The names are listed in
      // table order and the values behind them are left out, so renumbering an enum does not show
      // here.
      for (const auto& [value, name] : JsonNames(M{}).names) w.String(name);
      w.EndArray();
      w.EndObject();
    } else {
      // Stops the build for a member type that no branch above covers, such as a map with integer
      // keys. Whether a record was also named shows only at run time, in nameOf.
      static_assert(json::IsRecord<M>, "a member type the description does not know");
      w.BeginObject();
      w.Key("record");
      // A reference by name, not the nested members: those stand once under "records", and the
      // walk could not run in circles even if two records held each other.
      w.String(nameOf<M>());
      w.EndObject();
    }
  }

  template <typename Item>
  void wrap(json::Writer& w, std::string_view kind) const {
    w.BeginObject();
    w.Key(kind);
    writeType<Item>(w);
    w.EndObject();
  }

  std::map<std::type_index, std::string> names_;
  // A vector rather than a map because its order is the order of the output; names_ is only
  // searched, so its sorting never reaches the text.
  std::vector<std::pair<std::string, std::function<void(json::Writer&)>>> records_;
  Table methods_;
  Table events_;
};

// Moving a line here changes the output, and the committed description must then be written anew.
// A record that gains a member of a new record type needs a line for that type as well.
void nameRecords(Book& b) {
  // The frame and the status record.
  b.Record<ErrorInfo>("ErrorInfo");
  b.Record<Status>("Status");
  b.Record<KillSwitchState>("KillSwitchState");
  b.Record<ConnLogState>("ConnLogState");
  b.Record<ConnLogKept>("ConnLogKept");
  b.Record<PortalState>("PortalState");
  b.Record<SwitchInfo>("SwitchInfo");
  b.Record<GamesOnlyInfo>("GamesOnlyInfo");
  b.Record<SignedOutInfo>("SignedOutInfo");
  b.Record<ExpiryInfo>("ExpiryInfo");
  // The core methods.
  b.Record<HelloResult>("HelloResult");
  b.Record<LogsTailResult>("LogsTailResult");
  b.Record<LogEvent>("LogEvent");
  b.Record<ProfilesResult>("ProfilesResult");
  b.Record<Profile>("Profile");
  b.Record<Account>("Account");
  b.Record<OwnProxyBrief>("OwnProxyBrief");
  b.Record<ProfilesPingResult>("ProfilesPingResult");
  b.Record<PingResult>("PingResult");
  b.Record<PortalOpenResult>("PortalOpenResult");
  b.Record<ProxyConfig>("ProxyConfig");
  b.Record<ProxyInfo>("ProxyInfo");
  b.Record<ProxyTestResult>("ProxyTestResult");
  b.Record<Settings>("Settings");
  // Account, login, web links and support.
  b.Record<AccountInfo>("AccountInfo");
  b.Record<MobileInfo>("MobileInfo");
  b.Record<WebCabinetInfo>("WebCabinetInfo");
  b.Record<GraceTraffic>("GraceTraffic");
  b.Record<LoginStartResult>("LoginStartResult");
  b.Record<LoginPollResult>("LoginPollResult");
  b.Record<LoginLinkPreviewResult>("LoginLinkPreviewResult");
  b.Record<LoginLinkRedeemResult>("LoginLinkRedeemResult");
  b.Record<RenewLinkResult>("RenewLinkResult");
  b.Record<DeviceRenameResult>("DeviceRenameResult");
  b.Record<SupportGetResult>("SupportGetResult");
  b.Record<SupportTicket>("SupportTicket");
  b.Record<SupportMessage>("SupportMessage");
  // Diagnostics and its report.
  b.Record<ConnLogStartResult>("ConnLogStartResult");
  b.Record<ConnLogStopResult>("ConnLogStopResult");
  b.Record<DoctorRunResult>("DoctorRunResult");
  b.Record<FixResult>("FixResult");
  b.Record<DoctorFixResult>("DoctorFixResult");
  b.Record<DoctorUndoResult>("DoctorUndoResult");
  b.Record<DoctorCancelResult>("DoctorCancelResult");
  b.Record<LongProgress>("LongProgress");
  b.Record<DoctorCurrentResult>("DoctorCurrentResult");
  b.Record<DoctorProgress>("DoctorProgress");
  b.Record<DoctorUpdateEvent>("DoctorUpdateEvent");
  b.Record<DoctorSendResult>("DoctorSendResult");
  // The records after this one are those a Report holds, directly or further down: LongProvider,
  // for one, is reached through LongReport and LongEnv.
  b.Record<Report>("Report");
  b.Record<FixRef>("FixRef");
  b.Record<Finding>("Finding");
  b.Record<Check>("Check");
  b.Record<LongReport>("LongReport");
  b.Record<LongProvider>("LongProvider");
  b.Record<LongEnv>("LongEnv");
  b.Record<LongRow>("LongRow");
  b.Record<LongSummary>("LongSummary");
  b.Record<DoctorInfo>("DoctorInfo");
  b.Record<ConnLog>("ConnLog");
  b.Record<EventLog>("EventLog");
  // Updates and the games channel.
  b.Record<UpdateStatus>("UpdateStatus");
  b.Record<UpdateResult>("UpdateResult");
  b.Record<GamesServersResult>("GamesServersResult");
  b.Record<GameServerInfo>("GameServerInfo");
}

// What each method answers with, as its operation replies.
void nameMethods(Book& b) {
  b.Method<HelloResult>("hello");
  b.Method<Status>("status");
  b.Method<Settings>("settings.get");
  // Replies with the full Settings record, as settings.get does, not with a SettingsPatch, which
  // is a request and is not named above.
  b.Method<Settings>("settings.set");
  b.Method<Settings>("mobile.set");
  b.Method<LogsTailResult>("logs.tail");
  b.MethodWithoutRecord("connect");
  b.MethodWithoutRecord("disconnect");
  b.MethodWithoutRecord("reconnect");
  b.Method<ProfilesResult>("profiles");
  b.Method<ProfilesResult>("profiles.refresh");
  b.Method<ProfilesPingResult>("profiles.ping");
  b.Method<PortalOpenResult>("portal.open");
  b.MethodWithoutRecord("portal.close");
  b.Method<ProxyInfo>("proxy.get");
  b.Method<ProxyInfo>("proxy.set");
  b.Method<ProxyTestResult>("proxy.test");
  b.MethodWithoutRecord("proxy.delete");
  b.Method<AccountInfo>("account");
  b.Method<LoginStartResult>("login.start");
  b.Method<LoginPollResult>("login.poll");
  b.Method<LoginLinkPreviewResult>("login.link.preview");
  b.Method<LoginLinkRedeemResult>("login.link.redeem");
  b.MethodWithoutRecord("logout");
  b.Method<RenewLinkResult>("renew.link");
  b.Method<RenewLinkResult>("cabinet.link");
  b.Method<DeviceRenameResult>("device.rename");
  b.Method<SupportGetResult>("support.get");
  b.Method<SupportGetResult>("support.send");
  b.Method<ConnLogStartResult>("connlog.start");
  b.Method<ConnLogStopResult>("connlog.stop");
  b.Method<DoctorSendResult>("doctor.send");
  b.Method<DoctorRunResult>("doctor.run");
  b.Method<Report>("doctor.report");
  b.Method<DoctorFixResult>("doctor.fix");
  b.Method<DoctorUndoResult>("doctor.undo");
  b.Method<DoctorCancelResult>("doctor.cancel");
  b.Method<DoctorCurrentResult>("doctor.current");
  b.Method<UpdateStatus>("update.status");
  b.Method<UpdateStatus>("update.check");
  b.Method<UpdateStatus>("update.apply");
  b.Method<UpdateStatus>("update.setAuto");
  b.Method<GamesServersResult>("games.servers");
}

// What each pushed event carries.
void nameEvents(Book& b) {
  // Events and methods have separate tables, so status and account can stand in both.
  b.Event<Status>("status");
  b.Event<AccountInfo>("account");
  b.Event<UpdateStatus>("update");
  b.Event<DoctorProgress>("doctor");
  b.Event<DoctorUpdateEvent>("doctorUpdate");
  b.Event<LogEvent>("log");
}

}  // namespace

// Each call fills a new Book, so calls share no state. The names must come first, since the other
// two steps look them up; a missing one leaves here as std::logic_error.
std::string WireDescription() {
  Book b;
  nameRecords(b);
  nameMethods(b);
  nameEvents(b);
  return b.Text();
}

}  // namespace ipc
