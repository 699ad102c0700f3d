// Which frames of a run play, which are simulated and where the run goes back to: one function of
// the folder's record and the frames asked, so that the main loop, the way back and the line after a
// stop all decide alike.
//
//   RunPlan plan = PlanRun(record, scene.GetMinFrame(), 5, 9, [&](LLONG f) { return FilesAsListed(f); });
//   for (const PlannedFrame& p : plan.frames)
//     for (LLONG f = p.frame; f <= p.last; ++f) p.play ? Play(f) : Simulate(f);
//
// A recorded frame plays only when the record marks it whole (its caches hold all the scene carries
// into the next frame) and `intact` finds its files as listed; any other frame is simulated from
// the frame before. A run that starts after the scene's first frame executes that start once, plays
// the last playable frame before its first (when there is one) and simulates the frames between.
// `intact` is asked at most once per frame, only of frames the record marks whole. The run never
// jumps over a frame of `acting` (an action there acts on what the frame simulates): the frame it
// plays before its first is none after such a frame.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_record.h"

namespace tolum {

// Frames `frame`..`last`, each alike: a scene's range may hold billions of frames, a plan's steps
// stay as few as the record's frames.
struct PlannedFrame {
  LLONG frame = 0;
  LLONG last = 0;
  bool play = false;   // its cache files played; else simulated from the frame before, its own files aside
  bool asked = false;  // a frame the run was asked for; else one on the way to the first
  bool operator==(const PlannedFrame&) const = default;
};

struct RunPlan {
  std::vector<PlannedFrame> frames;  // in the order they execute, each run of frames once
  // The frame whose state the run goes on from before its first: the scene's start, or the frame
  // played after it. The first frame itself when the run starts at the scene's start.
  LLONG base = 0;
  // Whether the run says where it went back to: frames are simulated on the way, or the first
  // frame does not play.
  bool wentBack = false;
  // What carries and no cache holds, of the last recorded frame after `base` that is not whole.
  std::vector<std::string> lacking;
  // The frame of `acting` that kept the run from going on from a later whole frame; kNoFrame when
  // none did.
  LLONG acts = kNoFrame;
};

RunPlan PlanRun(const RunRecord& record, LLONG start, LLONG first, LLONG last,
                const std::function<bool(LLONG)>& intact, const std::set<LLONG>& acting = {});

// The line after a run stopped once `done` was complete: what --resume will do, from the same plan.
// "--resume goes on from there", "Gas is not cached: --resume simulates again from the scene's
// start, frame 0", "Gas is not cached: --resume goes back to frame 3 and simulates forward".
// `lacking`, when given, receives the names not cached where it goes back.
std::string ResumePromise(const RunRecord& record, LLONG start, LLONG done, const std::function<bool(LLONG)>& intact,
                          std::vector<std::string>* lacking = nullptr, const std::set<LLONG>& acting = {},
                          const std::map<std::string, std::string>& why = {});

// The line of a --resume whose first frame is the scene's first, `start`, and is simulated by
// `plan`: why it does not play, from the record, and what the run does instead. `folder` as the
// line shows it.
// "--resume: Gas is not cached: the run simulates again from the scene's start, frame 0".
std::string ResumeFromStart(const RunRecord& record, const RunPlan& plan, LLONG start, const std::string& folder,
                            const std::map<std::string, std::string>& why = {});

// "Gas", "Gas and Temperature", "Fuel, Gas and Temperature"; each name as the record writes it, so
// that none can break the line.
std::string Names(const std::vector<std::string>& names);
// "Gas is not cached", "Gas and Temperature are not cached"; the names `why` gives a reason (a
// cache lists them and holds none: its mode, its folder) with it, as "Gas and Smoke are not cached
// (the grid cache "Grid Cache" is in mode "Play Back", which writes nothing)".
std::string NotCachedPhrase(const std::vector<std::string>& names, const std::map<std::string, std::string>& why = {});

}  // namespace tolum
