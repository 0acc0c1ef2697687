// Reading the status the strict way: one misfit anywhere gives the empty status, so that a record from a newer or a
// broken service never half-applies.
#include "desktop/src/tray/status.hpp"

#include <array>
#include <set>
#include <string_view>

namespace tray {

namespace {

// A member that was present and did not fit.
struct Misfit {};

// Copies a string member into out. An absent member (nullptr) keeps the default already in out,
// but a member that is present with another type throws, and an explicit null counts as another
// type: {"state":null,"loggedIn":true} reads as the empty status.
void text(const json::Value* v, std::string& out) {
  if (v == nullptr) return;
  const std::string* s = v->AsString();
  if (s == nullptr) throw Misfit{};
  out = *s;
}

void boolean(const json::Value* v, bool& out) {
  if (v == nullptr) return;
  const bool* b = v->AsBool();
  if (b == nullptr) throw Misfit{};
  out = *b;
}

// Takes whole numbers that fit in 64 signed bits. 1.5 fails IsInteger, and 9223372036854775808,
// one above the largest int64_t, passes that test but gives no Int64; both throw and so empty the
// whole status.
void integer(const json::Value* v, int64_t& out) {
  if (v == nullptr) return;
  const json::Number* n = v->AsNumber();
  if (n == nullptr || !n->IsInteger()) throw Misfit{};
  auto i = n->Int64();
  if (!i) throw Misfit{};
  out = *i;
}

// The members of an object by name; a name given twice does not fit.
class Members {
 public:
  // All names are checked before any lookup, so a repeated name rejects the record even when
  // nothing here reads that member. Unknown names that occur once pass. The object is borrowed,
  // not copied: the json value must outlive this view.
  explicit Members(const json::Value& v) {
    const json::Object* o = v.AsObject();
    if (o == nullptr) throw Misfit{};
    std::set<std::string_view> seen;
    for (const auto& e : o->entries()) {
      if (!seen.insert(e.name).second) throw Misfit{};
    }
    object_ = o;
  }
  const json::Value* operator[](std::string_view name) const { return object_->FindExact(name); }

 private:
  const json::Object* object_ = nullptr;
};

// An optional record: absent or null means none.
template <typename T, typename Fill>
void record(const json::Value* v, std::optional<T>& out, Fill fill) {
  // Here null is as good as absent, unlike in text, boolean and integer. An empty object still
  // makes a record, with its defaults: {"autoOffer":{}} gives OfferLite{}, not none.
  if (v == nullptr || v->IsNull()) return;
  Members m(*v);
  T r;
  fill(m, r);
  out = std::move(r);
}

// The order is the positional format itself: index 0 is state, index 3 is loggedIn. Moving a name
// changes the meaning of arrays already being sent, and a name that read() asks for but that is
// missing here would stay at its default.
constexpr std::array<std::string_view, 11> kOrder = {"state",     "profileName", "mode",     "loggedIn",
                                                     "httpProxy", "error",       "portal",   "restartFor",
                                                     "signedOut", "expiry",      "autoOffer"};

// The lookup is passed in, so the object form and the positional form share one set of rules. The
// status is built in a local, so a Misfit at the last member discards the earlier ones too.
StatusLite read(auto&& member) {
  StatusLite s;
  text(member("state"), s.state);
  text(member("profileName"), s.profileName);
  text(member("mode"), s.mode);
  boolean(member("loggedIn"), s.loggedIn);
  text(member("httpProxy"), s.httpProxy);
  record(member("error"), s.error, [](const Members& m, ErrorLite& r) { text(m["code"], r.code); });
  record(member("portal"), s.portal, [](const Members& m, PortalLite& r) { text(m["state"], r.state); });
  text(member("restartFor"), s.restartFor);
  record(member("signedOut"), s.signedOut, [](const Members& m, SignedOutLite& r) { text(m["reason"], r.reason); });
  record(member("expiry"), s.expiry, [](const Members& m, ExpiryLite& r) {
    text(m["state"], r.state);
    integer(m["endedAt"], r.endedAt);
    integer(m["graceUntil"], r.graceUntil);
    boolean(m["trafficOut"], r.trafficOut);
    boolean(m["graceWait"], r.graceWait);
  });
  record(member("autoOffer"), s.autoOffer, [](const Members& m, OfferLite& r) {
    text(m["profileId"], r.profileId);
    text(m["profileName"], r.profileName);
  });
  return s;
}

}  // namespace

StatusLite ReadStatus(const json::Value& value) {
  try {
    if (const json::Array* a = value.AsArray()) {
      // The positional form: the members in the order of the record, no more.
      if (a->size() > kOrder.size()) return {};
      return read([&](std::string_view name) -> const json::Value* {
        // The size check above keeps i below 11, inside kOrder. A shorter array leaves the later
        // names absent: ["connected","DE","tun",true] fills four members and the rest keep their
        // defaults.
        for (size_t i = 0; i < a->size(); ++i) {
          if (kOrder[i] == name) return &(*a)[i];
        }
        return nullptr;
      });
    }
    // A value that is neither array nor object, such as a bare string or null, throws here and
    // ends as the empty status.
    Members m(value);
    return read([&](std::string_view name) { return m[name]; });
  } catch (const Misfit&) {
    return {};
  }
}

// Used-up traffic counts as an end even while the state is still "grace". Without a login the
// expiry record is ignored.
bool SubscriptionEnded(const StatusLite& s) {
  return s.loggedIn && s.expiry && (s.expiry->state == "ended" || s.expiry->trafficOut);
}

// Cannot be true together with SubscriptionEnded: it needs the state "grace" and traffic left, and
// either "ended" or trafficOut rules that out.
bool GraceWait(const StatusLite& s) {
  return s.loggedIn && s.expiry && s.expiry->state == "grace" && s.expiry->graceWait && !s.expiry->trafficOut;
}

bool SessionOn(const StatusLite& s) {
  if (s.state == "connected" || s.state == "connecting" || s.state == "reconnecting") return true;
  if (s.state != "error") return false;
  // An error state with no error record, or with a code not listed below, still counts as a
  // session: "xray_failed" gives true, "traffic_limit" gives false.
  if (!s.error) return true;
  static constexpr std::array<std::string_view, 5> kAccountEnds = {"expired", "no_subscription", "no_device_slot",
                                                                   "traffic_limit", "proxy_routes"};
  for (auto code : kAccountEnds) {
    if (s.error->code == code) return false;
  }
  return true;
}

}  // namespace tray
