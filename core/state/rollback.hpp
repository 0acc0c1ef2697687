// Undoing the changes that an earlier run left in the journal.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/state/journal.hpp"

namespace state {

// Undoes one kind of change from the state before it and its key.
using UndoFunc = std::function<Status(const base::Context&, const json::Raw& before, const std::string& key)>;
using Undos = std::map<std::string, UndoFunc, std::less<>>;

// Ends every other process whose program file is the path; gives how many it ended and every failure, joined.
using StaleKiller = std::function<std::pair<size_t, Status>(const std::string& path)>;

// Undoes every pending change in journal order within 30 s in all, removing each entry whose undo succeeded. An
// entry of an unknown kind, or whose undo failed, stays for the next start. Reports only through the log.
void RollbackPending(const Journal& journal, const Undos& undos);

// The undo of xray.process: ends leftover processes of the core at the key (or at corePath when the key is empty).
// Without a killer it succeeds doing nothing.
UndoFunc XrayUndo(std::string corePath, StaleKiller killer);

}  // namespace state
