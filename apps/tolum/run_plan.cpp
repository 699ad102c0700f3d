#include "run_plan.h"

#include <map>

namespace tolum {

RunPlan PlanRun(const RunRecord& record, LLONG start, LLONG first, LLONG last,
                const std::function<bool(LLONG)>& intact) {
  std::map<LLONG, bool> seen;
  const auto plays = [&](LLONG f) {
    if (!record.IsWhole(f)) return false;
    const auto [it, fresh] = seen.emplace(f, false);
    if (fresh) it->second = intact(f);
    return it->second;
  };
  RunPlan plan;
  plan.base = first;
  if (first > start) {
    // Looking back from the frame before the first: the start always executes, so it ends the look.
    LLONG base = start;
    for (auto it = record.whole.lower_bound(first); it != record.whole.begin();) {
      --it;
      if (*it <= start) break;
      if (plays(*it)) {
        base = *it;
        break;
      }
    }
    plan.base = base;
    plan.frames.push_back({start, plays(start), false});
    if (base > start) plan.frames.push_back({base, true, false});
    for (LLONG f = base + 1; f < first; ++f) plan.frames.push_back({f, false, false});
    for (auto it = record.frames.lower_bound(first); it != record.frames.begin() && plan.lacking.empty();) {
      if (*--it < base) break;
      plan.lacking = record.LacksOf(*it);
    }
  }
  for (LLONG f = first; f <= last; ++f) plan.frames.push_back({f, plays(f), true});
  plan.wentBack = first > start && (plan.base + 1 < first || !plays(first));
  return plan;
}

std::string ResumePromise(const RunRecord& record, LLONG start, LLONG done, const std::function<bool(LLONG)>& intact) {
  const RunPlan plan = PlanRun(record, start, done + 1, done, intact);
  const bool there = !plan.frames.empty() && plan.frames.back().frame == done && plan.frames.back().play;
  if (there || done < start) return "--resume goes on from there";
  const std::string missing = plan.lacking.empty() ? std::string() : NotCachedPhrase(plan.lacking) + ": ";
  if (plan.base == start && !plan.frames.front().play)
    return missing + "--resume simulates again from the scene's start, frame " + std::to_string(start);
  return missing + "--resume goes back to frame " + std::to_string(plan.base) + " and simulates forward";
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::string NotCachedPhrase(const std::vector<std::string>& names) {
  return Names(names) + (names.size() == 1 ? " is" : " are") + " not cached";
}

}  // namespace tolum
