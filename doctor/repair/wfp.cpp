// The filter repair: the persistent block filters of foreign programs that no longer run, as foreignWFP groups
// them, are saved whole and deleted; an undo adds them again under their own keys.
#include "doctor/collect/wfp.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {

base::Result<std::optional<Plan>> planWFPRemove(PlanInput& in) {
  analyze::Facts facts = analyze::newFacts(in.s);
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  for (const analyze::wfpGroup& g : analyze::foreignWFP(in.s, facts)) {
    if (!g.removable()) continue;
    labels.push_back(g.Label);
    for (const collect::WFPFilter& f : g.Filters) keys.push_back(f.Key);
  }
  if (keys.empty()) return std::optional<Plan>();
  auto saved = collect::wfpSaveFilters(keys);
  if (!saved) return base::Wrap("копия фильтров", saved.error());
  Plan p;
  p.entry.filters = std::move(*saved);
  p.apply = [keys]() -> base::Status {
    for (const std::string& k : keys)
      if (auto st = collect::wfpDeleteFilter(k); !st) return base::Wrap("фильтр " + k, st.error());
    return base::Ok();
  };
  p.done = "Удалены фильтры " + analyze::nameList(labels) + ": " + std::to_string(keys.size()) + ".";
  return std::optional<Plan>(std::move(p));
}

base::Status undoFilters(const std::vector<collect::SavedFilter>& filters) {
  for (const collect::SavedFilter& f : filters)
    if (auto st = collect::wfpAddFilter(f); !st) return base::Wrap("фильтр " + f.key, st.error());
  return base::Ok();
}

}  // namespace doctor::repair
