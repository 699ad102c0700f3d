// The plan of a run from its folder's record, as a table: which frames play, which are simulated,
// where the run goes back to and what it says is not cached. No scene runs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_plan.h"

namespace {

using tolum::PlanRun;
using tolum::RunPlan;
using tolum::RunRecord;

// A record of `frames` complete, `whole` of them whole, the others lacking what `lacks` says (or "Gas").
RunRecord Record(const std::set<LLONG>& frames, const std::set<LLONG>& whole,
                 const std::map<LLONG, std::vector<std::string>>& lacks = {}) {
  RunRecord r;
  for (const LLONG f : frames) {
    // No files are attached, so whether a frame is as listed depends on the `intact` each test
    // passes and on nothing else.
    r.Complete(f, {});
    const auto it = lacks.find(f);
    // An empty list marks the frame whole; a frame in both `whole` and `lacks` is therefore whole.
    r.Mark(f, whole.count(f) ? std::vector<std::string>() : it != lacks.end() ? it->second : std::vector<std::string>{"Gas"});
  }
  for (const LLONG f : whole)
    if (!frames.count(f)) r.whole.insert(f);  // a mark with no frame complete
  return r;
}

// "0s 3p | 4s 5p": the frames in order, played or simulated, those asked after the bar.
std::string Steps(const RunPlan& plan) {
  std::string out;
  bool asked = false;
  for (const tolum::PlannedFrame& p : plan.frames) {
    // The bar is written once, before the first asked step. Steps are then spelled out frame by
    // frame, which suits short ranges only; the test with billions of frames compares the steps
    // themselves.
    if (p.asked && !asked) out += out.empty() ? "|" : " |";
    asked = asked || p.asked;
    for (LLONG f = p.frame; f <= p.last; ++f) out += (out.empty() ? "" : " ") + std::to_string(f) + (p.play ? "p" : "s");
  }
  return out;
}

// Each row gives a record, the frames whose files are broken and a range, then the plan expected
// from them. The `intact` passed in also counts its calls, which checks the promise that files are
// looked at once per frame and only for whole frames.
TEST(RunPlan, FramesPlayOnlyWhenWholeAndAsListed) {
  const std::set<LLONG> none;
  struct Row {
    const char* what;
    RunRecord record;
    std::set<LLONG> broken;  // frames whose files are not as listed
    LLONG start, first, last;
    std::string steps;
    LLONG base;
    bool wentBack;
    std::vector<std::string> lacking;
  };
  // All four frames lack the same two names, yet a plan lists each name once, because it takes the
  // names of one frame and does not gather them over the frames.
  const std::map<LLONG, std::vector<std::string>> gasAndTemperature = {
      {0, {"Gas", "Temperature"}}, {1, {"Gas", "Temperature"}}, {2, {"Gas", "Temperature"}}, {3, {"Gas", "Temperature"}}};
  // In the row with first 6 and frames 0..3 whole, the start plays, frame 3 is the nearest whole
  // one and becomes the base, 4 and 5 are simulated on the way, and 6 and 7 are asked for. Rows
  // that begin at the start expect `lacking` empty even where frames lack something, since it is
  // filled only when there is a way back.
  const Row rows[] = {
      {"no record", RunRecord(), none, 0, 0, 2, "| 0s 1s 2s", 0, false, {}},
      {"no record, a later first frame", RunRecord(), none, 0, 5, 5, "0s 1s 2s 3s 4s | 5s", 0, true, {}},
      {"whole frames play, the rest is simulated", Record({0, 1, 2, 3}, {0, 1, 2, 3}), none, 0, 0, 5,
       "| 0p 1p 2p 3p 4s 5s", 0, false, {}},
      {"the last whole frame before the first", Record({0, 1, 2, 3}, {0, 1, 2, 3}), none, 0, 6, 7,
       "0p 3p 4s 5s | 6s 7s", 3, true, {}},
      {"part of the state cached: nothing plays", Record({0, 1, 2, 3}, {}, gasAndTemperature), none, 0, 0, 4,
       "| 0s 1s 2s 3s 4s", 0, false, {}},
      {"part of the state cached: back to the start", Record({0, 1, 2, 3}, {}, gasAndTemperature), none, 0, 5, 5,
       "0s 1s 2s 3s 4s | 5s", 0, true, {"Gas", "Temperature"}},
      {"a frame not as listed is passed over", Record({0, 1, 2, 3}, {0, 1, 2, 3}), {3}, 0, 6, 6,
       "0p 2p 3s 4s 5s | 6s", 2, true, {}},
      {"a frame not as listed in the loop is simulated, the next plays", Record({0, 1, 2, 3}, {0, 1, 2, 3}), {1}, 0, 0,
       4, "| 0p 1s 2p 3p 4s", 0, false, {}},
      {"a start that lacks, a later whole frame", Record({0, 1, 2, 3}, {3}), none, 0, 6, 6, "0s 3p 4s 5s | 6s", 3, true,
       {}},
      {"nothing carried at the start: whole; the frames after lack", Record({0, 1, 2}, {0}, {{1, {"Water"}}, {2, {"Water"}}}),
       none, 0, 5, 5, "0p 1s 2s 3s 4s | 5s", 0, true, {"Water"}},
      {"the frame before the first plays and so does the first", Record({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}), none, 0,
       5, 5, "0p 4p | 5p", 4, false, {}},
      {"the frame before the first plays, the first does not", Record({0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}), none, 0, 5, 5,
       "0p 4p | 5s", 4, true, {}},
      {"whole frames after the first are no way back", Record({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       none, 0, 5, 5, "0p 4p | 5p", 4, false, {}},
      {"a scene starting before frame 0", Record({-2, -1, 0}, {-2, -1, 0}), none, -2, 3, 3, "-2p 0p 1s 2s | 3s", 0, true,
       {}},
      {"a mark of a frame not complete counts for nothing", Record({0}, {0, 1, 2}), none, 0, 3, 3, "0p 1s 2s | 3s", 0, true,
       {}},
      {"the start alone asked again", Record({0, 1}, {0, 1}), none, 0, 0, 0, "| 0p", 0, false, {}},
      {"the start not as listed", Record({0, 1}, {0, 1}), {0}, 0, 2, 2, "0s 1p | 2s", 1, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<LLONG, int> asked;
    const RunPlan plan = PlanRun(row.record, row.start, row.first, row.last, [&](LLONG f) {
      ++asked[f];
      return !row.broken.count(f);
    });
    EXPECT_EQ(Steps(plan), row.steps);
    EXPECT_EQ(plan.base, row.base);
    EXPECT_EQ(plan.wentBack, row.wentBack);
    EXPECT_EQ(plan.lacking, row.lacking);
    // Files are looked at once a frame, and only of frames that could play.
    for (const auto& [frame, times] : asked) {
      // PlanRun asks about the start, the base and the first frame from several places, so a count
      // of 2 here would mean its memory of answers no longer works.
      EXPECT_EQ(times, 1) << frame;
      EXPECT_TRUE(row.record.IsWhole(frame)) << frame;
    }
  }
}

// An action on the simulation (a button pressed) needs its frame simulated: the run goes on from no
// whole frame after it, whatever plays; one at the frame it goes on from, or after the first, does
// not matter.
TEST(RunPlan, NoWayBackJumpsOverAnActionOnTheSimulation) {
  struct Row {
    const char* what;
    std::set<LLONG> acting;
    LLONG first;
    std::string steps;
    LLONG base, acts;
  };
  // With an action at 1, frame 3 lies beyond it, so the search moves to frame 1, which becomes the
  // base, and `acts` is 1. With actions at 0 and 6, the first one after the start is 6; no whole
  // frame before the first lies past it, so `acts` stays kNoFrame.
  const Row rows[] = {
      {"none", {}, 6, "0p 3p 4s 5s | 6s 7s", 3, tolum::kNoFrame},
      {"one between: the frame before it", {2}, 6, "0p 2p 3s 4s 5s | 6s 7s", 2, 2},
      {"one right after the start", {1}, 6, "0p 1p 2s 3s 4s 5s | 6s 7s", 1, 1},
      {"the first of two counts", {2, 3}, 6, "0p 2p 3s 4s 5s | 6s 7s", 2, 2},
      {"one at the frame it goes on from", {3}, 6, "0p 3p 4s 5s | 6s 7s", 3, tolum::kNoFrame},
      {"one at the start or after the first", {0, 6}, 6, "0p 3p 4s 5s | 6s 7s", 3, tolum::kNoFrame},
      {"one within the frames asked", {4}, 1, "0p | 1p 2p 3p 4s 5s 6s 7s", 0, tolum::kNoFrame},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<LLONG, int> asked;
    // The record is the same for all rows, so differences between the plans come from the actions
    // and the first frame.
    const RunPlan plan = PlanRun(Record({0, 1, 2, 3}, {0, 1, 2, 3}), 0, row.first, 7, [&](LLONG f) {
      ++asked[f];
      return true;
    }, row.acting);
    EXPECT_EQ(Steps(plan), row.steps);
    EXPECT_EQ(plan.base, row.base);
    EXPECT_EQ(plan.acts, row.acts);
    for (const auto& [frame, times] : asked) EXPECT_EQ(times, 1) << frame;
  }
  // Frame 3 is whole and was the last one done, but going on from it would jump over the action at
  // 2. The plan becomes 0 played, 2 played, 3 simulated, and the line names frame 2.
  EXPECT_EQ(tolum::ResumePromise(Record({0, 1, 2, 3}, {0, 1, 2, 3}), 0, 3, [](LLONG) { return true; }, nullptr, {2}),
            "--resume goes back to frame 2 and simulates forward");
}

// A scene's whole range of frames makes a plan of a few steps: frames alike go together.
TEST(RunPlan, BillionsOfFramesMakeAFewSteps) {
  // The frames between the start and 0 are in no step: frame 0 is whole and intact, so the run
  // plays it right after executing the start.
  const RunPlan plan = PlanRun(Record({0, 5}, {0, 5}), INT32_MIN, 3, INT32_MAX, [](LLONG) { return true; });
  // Frames 1..2 and 3..4 are all simulated and touch, yet stay two steps because only the second
  // pair was asked for.
  const std::vector<tolum::PlannedFrame> want = {{INT32_MIN, INT32_MIN, false, false},
                                                  {0, 0, true, false},
                                                  {1, 2, false, false},
                                                  {3, 4, false, true},
                                                  {5, 5, true, true},
                                                  {6, INT32_MAX, false, true}};
  EXPECT_EQ(plan.frames, want);
}

// Each row gives a record and the last frame done, and the exact line expected. The scene starts
// at 0 throughout.
TEST(RunPlan, TheLineAfterAStopPromisesWhatTheResumeDoes) {
  struct Row {
    const char* what;
    RunRecord record;
    LLONG done;
    std::string says;
  };
  // When nothing is whole, the names are those of frame 3, the latest recorded, and not the Gas
  // alone that the earlier frames lack. The stop at 59 finds no names at all, since frames 0..3
  // are whole and 4..59 are not recorded, so the line has no "not cached" part.
  const Row rows[] = {
      {"the last frame whole", Record({0, 1, 2, 3}, {0, 1, 2, 3}), 3, "--resume goes on from there"},
      {"the start alone, whole", Record({0}, {0}), 0, "--resume goes on from there"},
      {"nothing whole", Record({0, 1, 2, 3}, {}, {{3, {"Gas", "Temperature"}}}), 3,
       "Gas and Temperature are not cached: --resume simulates again from the scene's start, frame 0"},
      {"whole up to a frame before", Record({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}, {{4, {"Foam"}}, {5, {"Foam"}}}), 5,
       "Foam is not cached: --resume goes back to frame 3 and simulates forward"},
      {"stopped on the way to frame 60", Record({0, 1, 2, 3}, {0, 1, 2, 3}), 59,
       "--resume goes back to frame 3 and simulates forward"},
      {"a name that would break the line", Record({0, 1}, {}, {{1, {"Gas\nframes 0..9", ""}}}), 1,
       "Gas\\x0aframes 0..9 and \\- are not cached: --resume simulates again from the scene's start, frame 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Files count as intact throughout, so the wording follows from the marks in the record alone.
    EXPECT_EQ(tolum::ResumePromise(row.record, 0, row.done, [](LLONG) { return true; }), row.says);
  }
}

// A --resume from the scene's first frame that does not play it says why, from the record, and
// what the run does instead.
TEST(RunPlan, AResumeFromTheStartSaysWhyTheStartIsSimulated) {
  // Has the shape ReadRunRecord gives a record of an earlier format: frames are known, but
  // `marked` is false and no frame is whole.
  RunRecord older = Record({0, 1}, {0, 1});
  older.marked = false;
  older.whole.clear();
  struct Row {
    const char* what;
    RunRecord record;
    std::set<LLONG> broken;
    std::string says;
  };
  // The second row needs names from two frames: Gas and Temperature from 0, Floating Cube and Gas
  // from 2. They come out sorted, with Gas once. Frame 1 is not consulted, as 2 is later and
  // already lacks something.
  const Row rows[] = {
      {"nothing recorded", RunRecord(), {},
       "--resume: DIR records no frame to go on from: the run starts at the scene's first frame, 0"},
      {"frames lacking what carries: the start's and the last frame's, as the line after a stop names them",
       Record({0, 1, 2}, {}, {{0, {"Gas", "Temperature"}}, {2, {"Floating Cube", "Gas"}}}), {},
       "--resume: Floating Cube, Gas and Temperature are not cached: the run simulates again from the scene's start, "
       "frame 0"},
      {"the start's files not as recorded, later frames whole", Record({0, 1, 2}, {0, 1, 2}), {0},
       "--resume: the files of frame 0 are not as recorded (see above): the run simulates frame 0 again and plays the "
       "recorded frames after it that hold the whole state"},
      {"the start not recorded", Record({1, 2}, {1, 2}), {},
       "--resume: frame 0 is not recorded: the run simulates frame 0 again and plays the recorded frames after it that "
       "hold the whole state"},
      {"a record of an earlier tolum", older, {},
       "--resume: the frames DIR records come from an earlier tolum (see above): the run simulates again from the "
       "scene's start, frame 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto intact = [&](LLONG f) { return !row.broken.count(f); };
    // First and start are both 0, so the plan has no way back and its own `lacking` is empty;
    // ResumeFromStart has to find the names from the record.
    const RunPlan plan = PlanRun(row.record, 0, 0, 3, intact);
    // The line under test is worded for a start that is simulated; a row whose start plays would
    // not belong in the table.
    ASSERT_FALSE(plan.frames.front().play);
    EXPECT_EQ(tolum::ResumeFromStart(row.record, plan, 0, "DIR"), row.says);
  }
}

}  // namespace
