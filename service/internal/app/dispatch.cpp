// The method table: rights, platform limits, parameters, then the operation.
#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/update.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/actions.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/account/report.hpp"
#include "service/internal/app/account/rights.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/app/settings.hpp"

namespace app {
namespace {

// Methods that only a caller with the manage right may use.
constexpr std::array<std::string_view, 33> kManageMethods = {
    "login.start",   "login.poll",    "logout",         "login.link.preview", "login.link.redeem", "profiles.refresh",
    "connect",       "disconnect",    "settings.set",   "doctor.run",         "doctor.report",     "doctor.fix",
    "doctor.undo",   "doctor.cancel", "doctor.current", "logs.tail",          "renew.link",        "cabinet.link",
    "support.get",   "support.send",  "doctor.send",    "mobile.set",         "device.rename",     "update.setAuto",
    "connlog.start", "connlog.stop",  "portal.open",    "portal.close",       "reconnect",         "proxy.get",
    "proxy.set",     "proxy.delete",  "proxy.test"};

constexpr std::string_view kNotAdmin =
    "Управлять VPN может тот, кто сейчас работает за этим компьютером, или администратор.";

// Answered by absent(), with the same code "internal" as other failures inside the service.
constexpr std::string_view kAbsent = "Внутренняя ошибка службы. Попробуйте ещё раз.";
constexpr std::string_view kSaveFailed =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";

// Counted in bytes, not letters: 33 Cyrillic letters in UTF-8 take 66 bytes and are already too
// long.
constexpr size_t kClientNameMax = 64;
// Used when the caller gives no number of lines or 0; a larger wish than kTailMax is cut to it,
// not refused.
constexpr long kTailDefault = 200;
constexpr long kTailMax = 2000;

// Unknown methods get this code too, not only wrong parameters.
ipcsrv::Reply badParams(std::string_view message) { return ipcsrv::Reply::Fail("bad_params", std::string(message)); }

// Empty or null parameters leave the record at its zero value; anything else must read into it.
template <typename T>
std::optional<ipcsrv::Reply> decode(const json::Raw& raw, T& out) {
  // Returns a reply only when the request must be refused, so handlers write "if (auto bad =
  // decode(params, p)) return *bad;" and go on with p otherwise. Text such as " null " counts as
  // null after trimming.
  std::string_view text = text::TrimSpace(raw.text());
  if (text.empty() || text == "null") return std::nullopt;
  // Read into a value of its own and moved out only on success, so a failed read never leaves out
  // half filled.
  auto r = json::Decode<T>(text);
  if (!r) return badParams("Неверные параметры запроса.");
  out = std::move(*r);
  return std::nullopt;
}

// The acknowledgement id of an update's outcome: 16 lower-case hexadecimal digits.
bool isUpdateAck(std::string_view ack) {
  // Both tests are needed: the length alone would admit "0123456789ABCDEF", and the digits alone
  // would admit an empty string.
  return ack.size() == 16 && ack.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Every method of the channel but subscribe, which the server answers itself, and the operation that serves it.
const std::array<Service::Method, 43> Service::kMethods = {{
    {"hello", &Service::hello},
    {"status", &Service::status},
    {"settings.get", &Service::settingsGet},
    {"settings.set", &Service::settingsSet},
    {"mobile.set", &Service::mobileSet},
    {"logs.tail", &Service::logsTail},
    {"connect", &Service::connect},
    {"disconnect", &Service::disconnect},
    {"reconnect", &Service::reconnect},
    {"profiles", &Service::profiles},
    {"profiles.refresh", &Service::profilesRefresh},
    {"profiles.ping", &Service::profilesPing},
    {"portal.open", &Service::portalOpen},
    {"portal.close", &Service::portalClose},
    {"proxy.get", &Service::proxyGet},
    {"proxy.set", &Service::proxySet},
    {"proxy.test", &Service::proxyTest},
    {"proxy.delete", &Service::proxyDelete},
    {"account", &Service::accountGet},
    {"login.start", &Service::loginStart},
    {"login.poll", &Service::loginPoll},
    {"login.link.preview", &Service::loginLinkPreview},
    {"login.link.redeem", &Service::loginLinkRedeem},
    {"logout", &Service::logout},
    {"renew.link", &Service::renewLink},
    {"cabinet.link", &Service::cabinetLink},
    {"device.rename", &Service::deviceRename},
    {"support.get", &Service::supportGet},
    {"support.send", &Service::supportSend},
    {"connlog.start", &Service::connLogStart},
    {"connlog.stop", &Service::connLogStop},
    {"doctor.send", &Service::doctorSend},
    {"doctor.run", &Service::doctorRun},
    {"doctor.report", &Service::doctorReport},
    {"doctor.fix", &Service::doctorFix},
    {"doctor.undo", &Service::doctorUndo},
    {"doctor.cancel", &Service::doctorCancel},
    {"doctor.current", &Service::doctorCurrent},
    {"update.status", &Service::updateStatus},
    {"update.check", &Service::updateCheck},
    {"update.apply", &Service::updateApply},
    {"update.setAuto", &Service::updateSetAuto},
    {"games.servers", &Service::gamesServers},
}};

// The entry for a request. handle() has several ways to return an error, and wrapping it here puts
// each of them, refusals included, through the platform's rewording once. Successful replies pass
// unchanged.
ipcsrv::Reply Service::Handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                              const json::Raw& params) {
  ipcsrv::Reply reply = handle(ctx, caller, method, params);
  if (reply.error) reply.error = RewriteForPlatform(*reply.error, d_.Limits);
  return reply;
}

// The order decides which error a caller sees: missing rights first, then the platform's limits,
// then an unknown name, and bad parameters last, from the operation itself.
ipcsrv::Reply Service::handle(const base::Context& ctx, const peer::Info* caller, std::string_view method,
                              const json::Raw& params) {
  // Rights go by exact name. A method added to kMethods but not to kManageMethods is open to
  // callers without the manage right, unless its handler checks for itself as updateApply does
  // through fromWindow.
  bool manage = std::find(kManageMethods.begin(), kManageMethods.end(), method) != kManageMethods.end();
  if (manage && !CanManage(caller)) {
    base::LogWarn("команда не от того, кто за компьютером, отклонена",
                  {{"method", ipcsrv::ShortName(method)}, {"session", caller->Session}, {"known", caller->Known}});
    return ipcsrv::Reply::Fail("not_admin", std::string(kNotAdmin));
  }
  // Comes before the table, so a method the platform does not offer is refused without its
  // operation being touched or its parameters read.
  if (auto refused = Limited(d_.Limits, method, HasLongCore(d_))) return ipcsrv::Reply{{}, refused};

  for (const auto& m : kMethods) {
    // The entry holds a pointer to a member function, called on this service. All operations share
    // one signature, which is why many leave the context, caller or parameters unnamed.
    if (m.name.size() == method.size() && m.name == method) return (this->*m.serve)(ctx, caller, params);
  }
  return badParams("Неизвестный метод.");
}

ipcsrv::Reply Service::absent(const base::Context&, const peer::Info*, const json::Raw&) {
  // The operation's part of the core is not in this build: the answer a failed operation gets.
  return ipcsrv::Reply::Fail("internal", std::string(kAbsent));
}

// ---- Account and subscription ----

template <typename T>
ipcsrv::Reply replyOf(const tl::expected<T, ipc::ErrorInfo>& r) {
  // The error record is handed on whole, so Handle can still reword it for the platform.
  if (!r) return ipcsrv::Reply{{}, r.error()};
  return ipcsrv::Reply::Of(*r);
}

ipcsrv::Reply Service::profiles(const base::Context& ctx, const peer::Info*, const json::Raw&) {
  auto r = cache_->Profiles(ctx);
  // The own proxy is added to the list after the cache has answered, and only to a successful
  // answer: when the cache fails, the caller gets the error and no partial list.
  if (r) own_->WithOwn(*r);
  return replyOf(r);
}

// Answers in the same shape as profiles, own proxy included, but asks the cache to refresh and,
// unlike profiles, needs the manage right.
ipcsrv::Reply Service::profilesRefresh(const base::Context& ctx, const peer::Info*, const json::Raw&) {
  auto r = cache_->ProfilesRefresh(ctx);
  if (r) own_->WithOwn(*r);
  return replyOf(r);
}

// Has no error of its own beyond bad parameters: whatever For returns is sent as a success.
// Without parameters, fresh keeps its default.
ipcsrv::Reply Service::accountGet(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::AccountParams p;
  if (auto bad = decode(params, p)) return *bad;
  return ipcsrv::Reply::Of(account_->For(ctx, p.fresh));
}

ipcsrv::Reply Service::loginStart(const base::Context& ctx, const peer::Info*, const json::Raw&) {
  return replyOf(login_->Start(ctx));
}

ipcsrv::Reply Service::loginPoll(const base::Context& ctx, const peer::Info* caller, const json::Raw&) {
  auto state = login_->Poll(ctx, caller);
  if (!state) return ipcsrv::Reply{{}, state.error()};
  // The bare state is wrapped in a record, so that the reply is an object with a named field.
  return ipcsrv::Reply::Of(ipc::LoginPollResult{*state});
}

ipcsrv::Reply Service::logout(const base::Context&, const peer::Info*, const json::Raw&) {
  // Two conventions meet in these handlers. Here a returned value means failure and empty means
  // success; where replyOf is used, a value means success.
  if (auto failed = login_->Logout()) return ipcsrv::Reply{{}, *failed};
  return ipcsrv::Reply{};
}

ipcsrv::Reply Service::deviceRename(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::DeviceRenameParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(actions_->DeviceRename(ctx, caller, p.name));
}

ipcsrv::Reply Service::cabinetLink(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::CabinetLinkParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(actions_->CabinetLink(ctx, caller, p.open));
}

// The same operation as cabinet.link with the target fixed to "renew"; any parameters sent are
// ignored.
ipcsrv::Reply Service::renewLink(const base::Context& ctx, const peer::Info* caller, const json::Raw&) {
  return replyOf(actions_->CabinetLink(ctx, caller, "renew"));
}

ipcsrv::Reply Service::supportGet(const base::Context& ctx, const peer::Info* caller, const json::Raw&) {
  return replyOf(actions_->SupportGet(ctx, caller));
}

ipcsrv::Reply Service::supportSend(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::SupportSendParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(actions_->SupportSend(ctx, caller, p.text));
}

// Starting cannot be refused at this level: the result goes out as a success whatever it holds.
ipcsrv::Reply Service::connLogStart(const base::Context&, const peer::Info* caller, const json::Raw&) {
  return ipcsrv::Reply::Of(connLogs_->Start(caller));
}

ipcsrv::Reply Service::connLogStop(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::ConnLogStopParams p;
  if (auto bad = decode(params, p)) return *bad;
  return ipcsrv::Reply::Of(connLogs_->Stop(p.keep));
}

// The request's context is left out on purpose of the call: a run outlives the request that
// started it. The answer carries the run's id, which is that of the running diagnosis if there is
// one already.
ipcsrv::Reply Service::doctorRun(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::DoctorRunParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->Run(p));
}

// The context bounds only this caller's wait for the report. If it ends first, the caller is told
// that the report is not ready and the run continues.
ipcsrv::Reply Service::doctorReport(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::DoctorReportParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->Report(ctx, p.reportId));
}

// Usable without parameters: ack then keeps its default, and the call only asks about the current
// run.
ipcsrv::Reply Service::doctorCurrent(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::DoctorCurrentParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->Current(p.ack));
}

ipcsrv::Reply Service::doctorCancel(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::DoctorCancelParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->Cancel(p.reportId));
}

// Goes to the repairs part of the diagnostics, whose Holding() also keeps a client update from
// installing in the meantime. The caller is passed on, unlike for a run.
ipcsrv::Reply Service::doctorFix(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::DoctorFixParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->repairs().Fix(ctx, caller, p));
}

ipcsrv::Reply Service::doctorUndo(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::DoctorUndoParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(diag_->repairs().Undo(ctx, caller, p.fixId));
}

// Sending belongs to reports_, not diag_, and takes the whole parameter record, so the consent
// given by the caller travels with the report's id.
ipcsrv::Reply Service::doctorSend(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  ipc::DoctorSendParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(reports_->Send(ctx, caller, p));
}

ipcsrv::Reply Service::loginLinkPreview(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::LoginLinkParams p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(login_->LinkPreview(ctx, p.code));
}

// Takes the same parameter record as the preview, so a client sends the same code to both calls.
ipcsrv::Reply Service::loginLinkRedeem(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::LoginLinkParams p;
  if (auto bad = decode(params, p)) return *bad;
  auto state = login_->LinkRedeem(ctx, p.code);
  if (!state) return ipcsrv::Reply{{}, state.error()};
  return ipcsrv::Reply::Of(ipc::LoginLinkRedeemResult{*state});
}

ipcsrv::Reply Service::status(const base::Context&, const peer::Info*, const json::Raw&) {
  // Must come before Status(), so that the answer is built from figures refreshed for this
  // request.
  sessions_->RefreshStatsNow();
  return ipcsrv::Reply::Of(Status());
}

// An empty reply means only that the request was not refused; it says nothing of the session's
// state, which status reports. With no parameters, profileId and mode reach Connect at their
// defaults.
ipcsrv::Reply Service::connect(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::ConnectParams p;
  if (auto bad = decode(params, p)) return *bad;
  if (auto refused = sessions_->Connect(ConnectRequest{.profileId = p.profileId, .mode = p.mode})) {
    return ipcsrv::Reply{{}, refused};
  }
  return ipcsrv::Reply{};
}

ipcsrv::Reply Service::profilesPing(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::ProfilesPingParams p;
  if (auto bad = decode(params, p)) return *bad;
  ipc::ProfilesPingResult result;
  // The results are written into the record through a reference. On a refusal the record is
  // dropped, so nothing partly measured is sent.
  if (auto refused = sessions_->ProfilesPing(ctx, p.ids, result.results)) return ipcsrv::Reply{{}, refused};
  return ipcsrv::Reply::Of(result);
}

// OpenPortal sets the end time through its argument, and the reply carries it only if the portal
// was not refused.
ipcsrv::Reply Service::portalOpen(const base::Context&, const peer::Info*, const json::Raw&) {
  ipc::PortalOpenResult result;
  if (auto refused = sessions_->OpenPortal(result.until)) return ipcsrv::Reply{{}, refused};
  return ipcsrv::Reply::Of(result);
}

ipcsrv::Reply Service::portalClose(const base::Context&, const peer::Info*, const json::Raw&) {
  sessions_->ClosePortal();
  return ipcsrv::Reply{};
}

// ---- The own proxy: its owner's alone ----

std::optional<ipcsrv::Reply> Service::ownerOnly(const peer::Info* caller) {
  // A narrower check on top of the manage right, which handle() has already required for the proxy
  // methods. Empty means the caller may go on; otherwise the reply to send is returned.
  std::string owner;
  {
    StateLock lock(mu_);
    // Owner needs the state lock, so the name is copied inside this block; the comparison and the
    // log line then work on the copy with the lock released.
    owner = login_->Owner(lock);
  }
  auto refused = OwnerOnly(caller, owner);
  if (!refused) return std::nullopt;
  // A null caller is logged as session 0. The log line and the error sent to the caller are
  // separate texts.
  base::LogWarn(refused->logLine, {{"session", caller ? caller->Session : 0}});
  return ipcsrv::Reply{{}, refused->error};
}

ipcsrv::Reply Service::proxyGet(const base::Context&, const peer::Info* caller, const json::Raw&) {
  if (auto refused = ownerOnly(caller)) return *refused;
  return ipcsrv::Reply::Of(own_->Get());
}

ipcsrv::Reply Service::proxySet(const base::Context&, const peer::Info* caller, const json::Raw& params) {
  // Ownership is checked before the parameters are read, so another user gets the same refusal
  // whether the parameters are right or wrong.
  if (auto refused = ownerOnly(caller)) return *refused;
  ipc::ProxyConfig p;
  if (auto bad = decode(params, p)) return *bad;
  return replyOf(own_->Set(p));
}

ipcsrv::Reply Service::proxyTest(const base::Context& ctx, const peer::Info* caller, const json::Raw& params) {
  if (auto refused = ownerOnly(caller)) return *refused;
  ipc::ProxyTestParams p;
  if (auto bad = decode(params, p)) return *bad;
  // Works on the draft from the request, and the context lets the test end when the caller's
  // request does.
  return replyOf(own_->Test(ctx, p.draft));
}

ipcsrv::Reply Service::proxyDelete(const base::Context&, const peer::Info* caller, const json::Raw&) {
  if (auto refused = ownerOnly(caller)) return *refused;
  if (auto failed = own_->Delete()) return ipcsrv::Reply{{}, *failed};
  return ipcsrv::Reply{};
}

// Cannot be refused: the reply is empty and successful whatever the state was.
ipcsrv::Reply Service::disconnect(const base::Context&, const peer::Info*, const json::Raw&) {
  sessions_->Disconnect();
  return ipcsrv::Reply{};
}

ipcsrv::Reply Service::reconnect(const base::Context&, const peer::Info*, const json::Raw&) {
  if (auto refused = sessions_->Reconnect()) return ipcsrv::Reply{{}, *refused};
  return ipcsrv::Reply{};
}

ipcsrv::Reply Service::settingsGet(const base::Context&, const peer::Info*, const json::Raw&) {
  return ipcsrv::Reply::Of(SettingsGet());
}

ipcsrv::Reply Service::settingsSet(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::SettingsPatch p;
  if (auto bad = decode(params, p)) return *bad;
  // The reply carries the settings that SettingsSet returns, not an echo of the patch, so the
  // client can show them as they stand.
  auto s = SettingsSet(p);
  if (!s) return ipcsrv::Reply{{}, s.error()};
  return ipcsrv::Reply::Of(*s);
}

ipcsrv::Reply Service::mobileSet(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::MobileSetParams p;
  if (auto bad = decode(params, p)) return *bad;
  // Takes the same path as settings.set, with mobileMode the only field filled in, so both methods
  // keep to the same rules and give the same kind of answer.
  ipc::SettingsPatch patch;
  patch.mobileMode = p.mode;
  auto s = SettingsSet(patch);
  if (!s) return ipcsrv::Reply{{}, s.error()};
  return ipcsrv::Reply::Of(*s);
}

// Without a client updater the update methods describe this build: nothing to install, the auto-update setting.
ipc::UpdateStatus Service::idleUpdateStatus() {
  // Held to the end of the function, since reading the settings asks for the lock as an argument.
  StateLock lock(mu_);
  ipc::UpdateStatus u;
  u.current = d_.Version;
  u.state = "idle";
  // A setting never stored counts as on. The Auto callback in bindClientUpdate uses the same
  // default, and the two must stay alike or the answer would depend on whether there is an
  // updater.
  u.autoUpdate = settings_->Get(lock).autoUpdate.value_or(true);
  return u;
}

ipcsrv::Reply Service::gamesServers(const base::Context& ctx, const peer::Info*, const json::Raw& params) {
  ipc::GamesServersParams p;
  if (auto bad = decode(params, p)) return *bad;
  return ipcsrv::Reply::Of(games_->Servers(ctx, p.measure));
}

namespace {
constexpr std::string_view kNotWindow = "Обновление может запустить только окно Orvanta VPN.";

// The updater fills status through a pointer and returns an error separately; when there is an
// error, the status is dropped.
ipcsrv::Reply updateReply(const std::optional<clientup::ErrorInfo>& err, const ipc::UpdateStatus& status) {
  if (err) return ipcsrv::Reply::Fail(err->code, err->message);
  return ipcsrv::Reply::Of(status);
}
}  // namespace

// Tells whether a request may steer the updater. A null or Local caller passes without further
// checks. Any other must be Known and have the process id that the updater recognises as the
// window, so without an updater the answer for it is no.
bool Service::fromWindow(const peer::Info* caller) {
  if (caller == nullptr || caller->Local) return true;
  return caller->Known && d_.ClientUpdate && d_.ClientUpdate->IsWindow(caller->PID);
}

ipcsrv::Reply Service::updateStatus(const base::Context&, const peer::Info* caller, const json::Raw& params) {
  ipc::UpdateStatusParams p;
  if (auto bad = decode(params, p)) return *bad;
  // Checked ahead of everything else, so a malformed number is refused whoever sends it and
  // whether or not there is an updater. An empty one means nothing is acknowledged.
  if (!p.ack.empty() && !isUpdateAck(p.ack)) return badParams("Неверный номер итога.");
  auto& u = d_.ClientUpdate;
  if (!u) return ipcsrv::Reply::Of(idleUpdateStatus());
  // Anyone may read the status. A caller that is not the window has its shown and ack passed over
  // in silence and still gets the answer.
  if ((p.shown || !p.ack.empty()) && fromWindow(caller)) {
    // shown is optional and its presence is what counts here: a window reporting false is noted as
    // well. A null caller has no session to note, yet its ack below still counts.
    if (p.shown && caller != nullptr) u->NoteWindow(caller->Session, *p.shown);
    if (!p.ack.empty()) u->Ack(p.ack);
  }
  return ipcsrv::Reply::Of(u->Status());
}

ipcsrv::Reply Service::updateCheck(const base::Context&, const peer::Info* caller, const json::Raw&) {
  auto& u = d_.ClientUpdate;
  // Without an updater this is not an error: the caller gets the idle status, and before the
  // window check, so any caller gets it.
  if (!u) return ipcsrv::Reply::Of(idleUpdateStatus());
  if (!fromWindow(caller)) return ipcsrv::Reply::Fail("not_admin", std::string(kNotWindow));
  ipc::UpdateStatus status;
  auto err = u->Check(&status);
  return updateReply(err, status);
}

ipcsrv::Reply Service::updateApply(const base::Context&, const peer::Info* caller, const json::Raw&) {
  auto& u = d_.ClientUpdate;
  // Unlike a check, applying without an updater is an error, since there is nothing to install.
  if (!u) return ipcsrv::Reply::Fail("update_none", "Новой версии пока нет.");
  if (!fromWindow(caller)) return ipcsrv::Reply::Fail("not_admin", std::string(kNotWindow));
  ipc::UpdateStatus status;
  // A null caller goes in as session 0 and not known, so the updater is never handed a pointer.
  auto err = u->Apply(caller ? caller->Session : 0, caller ? caller->Known : false, &status);
  return updateReply(err, status);
}

// With an updater the choice goes through it, and bindClientUpdate has given it the means to store
// the setting. Without one the setting is stored here directly.
ipcsrv::Reply Service::updateSetAuto(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::UpdateSetAutoParams p;
  if (auto bad = decode(params, p)) return *bad;
  if (auto& u = d_.ClientUpdate) {
    ipc::UpdateStatus status;
    auto err = u->SetAuto(p.autoUpdate, &status);
    return updateReply(err, status);
  }
  // The condition after the semicolon is negated: the block runs when saving failed. The cause
  // goes to the log only, and the caller gets a general message.
  if (auto saved = settings_->SetAutoUpdate(p.autoUpdate); !saved) {
    base::LogError("настройки не сохранены", {{"err", saved.error().Message()}});
    return ipcsrv::Reply::Fail("internal", std::string(kSaveFailed));
  }
  // Reads the setting back from the store, so the reply shows what was saved.
  return ipcsrv::Reply::Of(idleUpdateStatus());
}

void Service::SetChannelClose(std::function<void()> close) { closeChannel_ = std::move(close); }

void Service::SetPeers(std::function<std::vector<peer::Info>()> peers) {
  // updatePeers copies this function under the same lock, so it may be replaced while requests are
  // being served.
  StateLock lock(mu_);
  peers_ = std::move(peers);
}

// Gives the updater its view of the service as a set of callbacks. d_.ClientUpdate must be set
// before this is called, as it is used unchecked. The callbacks hold this, so the service has to
// outlive their use.
void Service::bindClientUpdate() {
  d_.ClientUpdate->Bind(clientup::Env{
      .VPN =
          [this] {
            // One call takes the whole VPN state, so the fields copied below belong together.
            AfterUpdate a = sessions_->VPNForUpdate();
            return clientup::VPNState{.on = a.on,
                                      .profileId = a.profileId,
                                      .server = a.server,
                                      .mode = a.mode,
                                      .killSwitch = a.killSwitch,
                                      .gamesOnly = a.gamesOnly};
          },
      // An installation waits while a repair or undo holds the repair slot, and while a diagnosis runs.
      .Busy = [this] { return diag_->repairs().Holding() || diag_->reports().runningNow(); },
      .Quiet = [this] { return diag_->LongNow(); },
      // Through the connected tunnel first, then past it on the physical adapter.
      .Paths = [this] { return diag_->DoctorPaths(); },
      .Auto =
          [this] {
            StateLock lock(mu_);
            return settings_->Get(lock).autoUpdate.value_or(true);
          },
      .SetAuto = [this](bool on) { return settings_->SetAutoUpdate(on); },
      .Publish =
          [this](const ipc::UpdateStatus& s) {
            // With no publisher the status is dropped; clients can still ask for it through
            // update.status.
            if (pub_) pub_->PublishValue("update", s);
          },
      .Peers = [this] { return updatePeers(); },
  });
}

std::vector<clientup::Peer> Service::updatePeers() {
  std::function<std::vector<peer::Info>()> fn;
  {
    StateLock lock(mu_);
    // Only the copy is made under the lock. The function itself runs after it is released, so
    // listing the peers does not hold up the rest of the service.
    fn = peers_;
  }
  std::vector<clientup::Peer> out;
  // Until SetPeers has supplied a function the list is empty; calling an empty std::function would
  // throw.
  if (!fn) return out;
  for (const peer::Info& p : fn()) {
    // A peer that is not Known is left out, the same condition fromWindow sets before it looks at
    // a process id.
    if (p.Known) out.push_back({.PID = p.PID, .Session = p.Session, .SID = p.User});
  }
  return out;
}

ipcsrv::Reply Service::hello(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::HelloParams p;
  if (auto bad = decode(params, p)) return *bad;
  if (p.client.size() > kClientNameMax) return badParams("Слишком длинное имя клиента.");
  // Filled by position, so the order here must follow the fields of HelloResult.
  return ipcsrv::Reply::Of(ipc::HelloResult{d_.Version, d_.OS, ipc::kProto, d_.DeviceName});
}

ipcsrv::Reply Service::logsTail(const base::Context&, const peer::Info*, const json::Raw& params) {
  ipc::LogsTailParams p;
  if (auto bad = decode(params, p)) return *bad;
  // Refused here because the minimum below limits only large numbers: -5 would pass through it
  // unchanged.
  if (p.lines < 0) return badParams("Число строк не может быть отрицательным.");
  // 0 or no number gives 200, 50 stays 50, and 5000 becomes 2000.
  long n = p.lines == 0 ? kTailDefault : std::min<long>(p.lines, kTailMax);
  ipc::LogsTailResult result;
  // Without a log source the reply is still a success, with no lines in it.
  if (d_.LogTail) result.lines = d_.LogTail(n);
  return ipcsrv::Reply::Of(result);
}

}  // namespace app
