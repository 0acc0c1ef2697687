// The kill switch's filter engine: opens the dynamic session on first need, swaps whole filter sets, and closes the
// session when nothing is to be filtered.
#include "service/internal/killswitch/engine.hpp"

#include <fmt/format.h>

namespace killswitch {

namespace {

constexpr const char* kSessionDescription =
    "Защита от утечек Orvanta VPN (снимается при отключении и при остановке службы)";

Guid ownerKey(std::string_view text) {
  // The owners are compile-time constants; a malformed one is a programming error caught by the first test.
  return Guid::Parse(text).value();
}

}  // namespace

wfpEngine::wfpEngine(const Owner& owner, std::unique_ptr<platform> calls)
    : calls_(std::move(calls)),
      provider(ownerKey(owner.provider)),
      sublayer(ownerKey(owner.sublayer)),
      weight(owner.weight),
      name(owner.name) {}

wfpEngine::~wfpEngine() {
  std::lock_guard lock(mu);
  (void)closeLocked();
}

base::Status wfpEngine::Apply(const Policy& policy) {
  std::lock_guard lock(mu);
  if (policy.Empty()) return closeLocked();
  if (sess && policy == cur) return base::Ok();
  if (!sess) {
    if (auto opened = open(); !opened) return opened;
  }

  std::map<std::string, std::string> appIDs;  // four layers share each program's identifier
  std::vector<Guid> added;
  auto undo = [&] {
    for (const Guid& key : added) (void)calls_->DeleteFilter(key);
  };
  for (const rule& r : plan(policy)) {
    auto filter = toWF(r, appIDs);
    if (!filter) {
      undo();
      return base::Fail(filter.error());
    }
    if (auto ok = calls_->AddFilter(*filter); !ok) {
      undo();
      return base::Wrap(fmt::format("WFP: правило «{}»", r.Name), ok.error());
    }
    added.push_back(filter->key);
  }
  // The new set is complete before the old one goes: no moment without filters. A filter left behind by a failed
  // deletion goes with the session.
  for (const Guid& key : rules) (void)calls_->DeleteFilter(key);
  cur = policy;
  rules = std::move(added);
  return base::Ok();
}

base::Status wfpEngine::Close() {
  std::lock_guard lock(mu);
  return closeLocked();
}

base::Result<filterSpec> wfpEngine::toWF(const rule& r, std::map<std::string, std::string>& appIDs) {
  auto key = calls_->NewGuid();
  if (!key) return base::Wrap("WFP: GUID", key.error());

  filterSpec f;
  f.key = *key;
  f.name = name + ": " + r.Name;
  f.layerKey = r.Layer.key().value_or(Guid{});
  f.sublayerKey = sublayer;
  f.providerKey = provider;
  f.weight = r.Weight;
  f.permit = r.Permit;
  // Another firewall or VPN may hard-permit traffic from a sublayer the system weighs before ours (our weight is the
  // highest there is, but equal weights have no order): only a block with the action right cleared still holds then.
  // Our permits stay soft, so that they decide within our sublayer and never open what another program blocks.
  f.clearActionRight = !r.Permit;

  if (!r.App.empty()) {
    auto found = appIDs.find(r.App);
    if (found == appIDs.end()) {
      auto id = calls_->AppID(calls_->LongPath(r.App));
      if (!id) return base::Wrap(fmt::format("WFP: AppID {}", r.Name), id.error(), ErrAppID);
      found = appIDs.emplace(r.App, std::move(*id)).first;
    }
    f.conditions.push_back({field::kAppID, found->second});
  }
  if (r.Loopback) f.conditions.push_back({field::kFlags, kFlagLoopback, true});
  if (r.Remote) f.conditions.push_back({field::kRemoteAddress, *r.Remote});
  if (r.Proto != 0) f.conditions.push_back({field::kProtocol, r.Proto});
  if (r.LocalPort != 0) f.conditions.push_back({field::kLocalPort, r.LocalPort});
  if (r.RemotePort != 0) f.conditions.push_back({field::kRemotePort, r.RemotePort});
  if (r.TunLUID != 0) f.conditions.push_back({field::kLocalInterface, r.TunLUID});

  if (f.layerKey.Zero()) return base::Fail("WFP: неизвестный уровень");
  return f;
}

base::Status wfpEngine::open() {
  if (auto ok = calls_->Open(name, kSessionDescription); !ok) return base::Wrap("WFP: открыть сессию", ok.error());
  if (auto ok = calls_->AddProvider(provider, name); !ok) {
    (void)calls_->Close();
    return base::Wrap("WFP: провайдер", ok.error());
  }
  if (auto ok = calls_->AddSublayer(sublayer, name, provider, weight); !ok) {
    (void)calls_->Close();
    return base::Wrap("WFP: подуровень", ok.error());
  }
  sess = true;
  return base::Ok();
}

base::Status wfpEngine::closeLocked() {
  if (!sess) return base::Ok();
  // Closing the dynamic session removes its filters, sublayer and provider: none is deleted one by one.
  auto closed = calls_->Close();
  sess = false;
  rules.clear();
  cur = Policy{};
  if (!closed) return base::Wrap("WFP: закрыть сессию", closed.error());
  return base::Ok();
}

std::unique_ptr<Engine> NewEngine(const Owner& owner) { return std::make_unique<wfpEngine>(owner, systemPlatform()); }

}  // namespace killswitch
