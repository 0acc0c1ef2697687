// Undoing what an earlier run left in the change journal, and the undo of a started proxy core.
#include "core/state/rollback.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/text/unicode.hpp"

namespace state {

namespace {

constexpr auto kRollbackFor = std::chrono::seconds(30);

Entries pendingGuarded(const Journal& journal) {
  try {
    return journal.Pending();
  } catch (const std::exception& e) {
    return {{}, base::Fail(std::string("сбой журнала: ") + e.what())};
  } catch (...) {
    return {{}, base::Fail("сбой журнала: неизвестная ошибка")};
  }
}

// The last component of a path written with either separator: journals name Windows paths on every target.
std::string_view fileName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RollbackPending(const Journal& journal, const Undos& undos) {
  auto pending = pendingGuarded(journal);
  if (!pending.status) {
    base::LogWarn("журнал изменений не прочитан", {{"err", pending.status.error().Message()}});
    return;
  }
  if (pending.changes.empty()) return;
  base::LogInfo("откат изменений прошлого запуска", {{"count", std::to_string(pending.changes.size())}});
  auto ctx = base::Context::Background().WithTimeout(kRollbackFor);
  for (const auto& change : pending.changes) {
    auto undo = undos.find(change.kind);
    if (undo == undos.end()) {
      base::LogWarn("изменение не умеем откатить", {{"kind", change.kind}, {"id", change.id}});
      continue;
    }
    if (auto undone = undo->second(ctx, change.before, change.key); !undone) {
      base::LogWarn("откат не удался", {{"kind", change.kind}, {"id", change.id}, {"err", undone.error().Message()}});
      continue;
    }
    if (auto done = journal.Done(change.id); !done) {
      base::LogWarn("журнал изменений не обновлён", {{"err", done.error().Message()}});
    }
  }
}

UndoFunc XrayUndo(std::string corePath, StaleKiller killer) {
  return [corePath = std::move(corePath), killer = std::move(killer)](const base::Context&, const json::Raw&,
                                                                      const std::string& key) -> Status {
    if (!killer) return base::Ok();
    const std::string& path = key.empty() ? corePath : key;
    auto name = text::ToLower(fileName(path));
    if (name != "xray.exe" && name != "xray") return base::Fail("в журнале не путь к xray");
    auto [killed, status] = killer(path);
    if (killed > 0) base::LogInfo("снят оставшийся xray", {{"count", std::to_string(killed)}});
    return status;
  };
}

}  // namespace state
