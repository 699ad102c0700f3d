/*
 * Turns a run record and a range of frames into an ordered list of steps, each played from files
 * or simulated, and words the lines that tell the user about it. PlanRun makes the decisions.
 * ResumePromise calls it with an empty asked range and words the way back, while ResumeFromStart
 * explains a plan already made. NotCachedPhrase and Names build the part of those lines that says
 * what no cache holds.
 */
#include "run_plan.h"

#include <algorithm>
#include <map>

namespace tolum {

// An asked range with `last` before `first` is valid: the plan then holds just the way back to
// `first`, which is how ResumePromise uses it.
RunPlan PlanRun(const RunRecord& record, LLONG start, LLONG first, LLONG last,
                const std::function<bool(LLONG)>& intact, const std::set<LLONG>& acting) {
  // The start, the base and the first frame are each asked about more than once below; the answer
  // is kept because `intact` may be called once per frame only.
  std::map<LLONG, bool> seen;
  const auto plays = [&](LLONG f) {
    if (!record.IsWhole(f)) return false;
    const auto [it, fresh] = seen.emplace(f, false);
    if (fresh) it->second = intact(f);
    return it->second;
  };
  RunPlan plan;
  // Joins a step to the one before when they touch and both flags match. An empty range is
  // dropped, so callers need not test for one: with base 4 and first 5 the gap 5..4 adds nothing.
  const auto add = [&plan](LLONG from, LLONG to, bool play, bool asked) {
    if (to < from) return;
    if (!plan.frames.empty()) {
      PlannedFrame& p = plan.frames.back();
      if (p.last + 1 == from && p.play == play && p.asked == asked) {
        p.last = to;
        return;
      }
    }
    plan.frames.push_back({from, to, play, asked});
  };
  plan.base = first;
  if (first > start) {
    // Looking back from the frame before the first: the start always executes, so it ends the look.
    // A frame after the first action on the simulation would jump over it.
    const auto act = acting.upper_bound(start);
    LLONG base = start;
    for (auto it = record.whole.lower_bound(first); it != record.whole.begin();) {
      --it;
      if (*it <= start) break;
      if (act != acting.end() && *it > *act) {
        plan.acts = *act;
        // The step back at the top of the loop then lands on the last whole frame not after the
        // action. With frames 0..3 whole, first 6 and an action at 2, frame 3 is refused and frame
        // 2 is tried next.
        it = record.whole.upper_bound(*act);
        continue;
      }
      if (plays(*it)) {
        base = *it;
        break;
      }
    }
    plan.base = base;
    add(start, start, plays(start), false);
    if (base > start) add(base, base, true, false);
    add(base + 1, first - 1, false, false);
    // Takes the names of the latest recorded frame before `first` that lacks anything. The base
    // itself is included, since a simulated start may be the one that lacks.
    for (auto it = record.frames.lower_bound(first); it != record.frames.begin() && plan.lacking.empty();) {
      if (*--it < base) break;
      plan.lacking = record.LacksOf(*it);
    }
  }
  // Only whole frames may play: the frames between them are simulated, however many.
  for (LLONG f = first; f <= last;) {
    // Steps from whole frame to whole frame, so the work grows with the record and not with the
    // range. A whole frame that is not intact becomes simulated and joins its simulated
    // neighbours.
    const auto it = record.whole.lower_bound(f);
    if (it == record.whole.end() || *it > last) {
      add(f, last, false, true);
      break;
    }
    add(f, *it - 1, false, true);
    add(*it, *it, plays(*it), true);
    f = *it + 1;
  }
  plan.wentBack = first > start && (plan.base + 1 < first || !plays(first));
  return plan;
}

std::string ResumePromise(const RunRecord& record, LLONG start, LLONG done, const std::function<bool(LLONG)>& intact,
                          std::vector<std::string>* lacking, const std::set<LLONG>& acting,
                          const std::map<std::string, std::string>& why) {
  const RunPlan plan = PlanRun(record, start, done + 1, done, intact, acting);
  // `done` is gone on from only when it ends the plan as a played step. An action at an earlier
  // frame can prevent that even when `done` itself is whole.
  const bool there = !plan.frames.empty() && plan.frames.back().last == done && plan.frames.back().play;
  if (there || done < start) return "--resume goes on from there";
  if (lacking) *lacking = plan.lacking;
  const std::string missing = plan.lacking.empty() ? std::string() : NotCachedPhrase(plan.lacking, why) + ": ";
  // Here `done` is not before `start`, so the plan holds at least the start and front() exists. A
  // start that plays is worded as going back to its frame.
  if (plan.base == start && !plan.frames.front().play)
    return missing + "--resume simulates again from the scene's start, frame " + std::to_string(start);
  return missing + "--resume goes back to frame " + std::to_string(plan.base) + " and simulates forward";
}

std::string ResumeFromStart(const RunRecord& record, const RunPlan& plan, LLONG start, const std::string& folder,
                            const std::map<std::string, std::string>& why) {
  const std::string at = "frame " + std::to_string(start);
  if (record.frames.empty())
    return "--resume: " + folder + " records no frame to go on from: the run starts at the scene's first frame, " +
           std::to_string(start);
  std::string because;
  // The order of these tests matters: an unmarked record has no whole frames and no names lacking,
  // so a later branch would give the wrong reason.
  if (!record.marked) because = "the frames " + folder + " records come from an earlier tolum (see above)";
  else if (!record.frames.count(start)) because = at + " is not recorded";
  else if (!record.IsWhole(start)) {
    // What the start lacks and what the line after a stop named: the last frame recorded's.
    std::vector<std::string> lacking = record.LacksOf(start);
    const LLONG last = *record.frames.rbegin();
    // With `intact` false throughout, nothing plays and the base stays at the start, so the search
    // for names covers the recorded frames back to it.
    const std::vector<std::string> later = PlanRun(record, start, last + 1, last, [](LLONG) { return false; }).lacking;
    lacking.insert(lacking.end(), later.begin(), later.end());
    std::sort(lacking.begin(), lacking.end());
    lacking.erase(std::unique(lacking.begin(), lacking.end()), lacking.end());
    because = lacking.empty() ? at + " does not hold the whole state" : NotCachedPhrase(lacking, why);
  }
  else because = "the files of " + at + " are not as recorded (see above)";
  const bool laterPlays = std::any_of(plan.frames.begin(), plan.frames.end(),
                                      [&](const PlannedFrame& p) { return p.play && p.asked && p.frame > start; });
  return "--resume: " + because +
         (laterPlays ? ": the run simulates " + at + " again and plays the recorded frames after it that hold the whole state"
                     : ": the run simulates again from the scene's start, " + at);
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + EscapeName(names[i]);
  return out;
}

std::string NotCachedPhrase(const std::vector<std::string>& names, const std::map<std::string, std::string>& why) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // by reason, "" first
  groups.push_back({std::string(), {}});
  for (const std::string& name : names) {
    const auto it = why.find(name);
    const std::string reason = it == why.end() ? std::string() : it->second;
    // Groups keep the order in which their reasons first appear. Gas and Smoke with reason x and
    // Foam with none give "Foam is not cached; Gas and Smoke are not cached (x)".
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == reason; });
    if (group == groups.end()) groups.push_back({reason, {name}});
    else group->second.push_back(name);
  }
  std::string out;
  for (const auto& [reason, group] : groups) {
    if (group.empty()) continue;
    out += (out.empty() ? "" : "; ") + Names(group) + (group.size() == 1 ? " is" : " are") + " not cached" +
           (reason.empty() ? std::string() : " (" + reason + ")");
  }
  return out;
}

}  // namespace tolum
