/*
 * Tests how a scene sorts its objects into groups and runs them stage by stage. The first tests
 * build schedules from hand-made nodes, the next ones check the group runners through whole frames
 * or with a pool of their own, and the rest drive a simulation pass, a stage broadcast or the
 * cache steps on a fixture scene. Probes log their operations in f.rec as "name:Operation", with
 * stages and threads beside them, and the tests compare that log. Tests of a single step first
 * sync the scene and clear the log, so that setup calls do not count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/evaluation_pool.h"
#include "host/memory.h"
#include "core/pipeline_test_fixture.h"

namespace {

using namespace pipeline_fixture;

// The mask bit of a stage: Stage(5) is 32, and Stage(3) | Stage(9) puts a probe in both stages.
// The shift needs s between 0 and 31.
constexpr ULONG Stage(LONG s) { return 1u << s; }

// A node with fixed flags, for schedules built without a scene.
class Flagged : public iObject {
 public:
  // Run-alone and dirty are state bits kept by the base class, so they are set here; serial,
  // iterative and cached are answered by the overrides below. The defaults describe a dirty pool
  // object that does not run on cached frames.
  Flagged(bool serial, bool iterative, bool runAlone = false, bool dirty = true, bool cached = false)
      : serial_(serial), iterative_(iterative), cached_(cached) {
    SetState(kStateRunAlone, runAlone);
    SetState(kStateDirty, dirty);
  }
  bool IsSerial() const override { return serial_; }
  bool IsIterative() const override { return iterative_; }
  bool RunsOnCachedFrame() const override { return cached_; }

 private:
  bool serial_, iterative_, cached_;
};

// (mode, size) of every group.
std::vector<std::pair<LONG, std::size_t>> Shape(const Schedule& s) {
  // Reduces a schedule to plain pairs, so that one EXPECT_EQ covers the number of groups, their
  // order, their modes and their sizes. Which objects are in a group is lost and has to be checked
  // apart.
  std::vector<std::pair<LONG, std::size_t>> out;
  for (std::size_t i = 0; i < s.GetSize(); ++i) out.emplace_back(s[i].mode, s[i].objects.size());
  return out;
}

// All three nodes share the pool mode, so only the run-alone flag can split them. It cuts before
// its object, not after it: with index 1 the groups are {a} and {b, d}, sizes 1 and 2.
TEST(StagePipeline, RunAloneObjectsOpenGroups) {
  struct Case {
    int runAlone;  // index of the run-alone object, -1 for none
    std::vector<std::pair<LONG, std::size_t>> want;
  };
  const Case cases[] = {
      {-1, {{kModePool, 3}}},
      {0, {{kModePool, 3}}},                  // the first opens a group anyway
      {1, {{kModePool, 1}, {kModePool, 2}}},  // the ones after it join it
      {2, {{kModePool, 2}, {kModePool, 1}}},
  };
  for (const Case& c : cases) {
    // Fresh nodes for each case; a, b and d stand at indexes 0, 1 and 2 of the list, and with -1
    // no comparison holds, so no node has the flag.
    Flagged a(false, false, c.runAlone == 0), b(false, false, c.runAlone == 1), d(false, false, c.runAlone == 2);
    Schedule s;
    ASSERT_TRUE(TolumScene::BuildSchedule(s, {&a, &b, &d}, false));
    EXPECT_EQ(Shape(s), c.want) << "run alone: " << c.runAlone;
  }
}

// A group ends where the mode changes. The null entry and the clean node are dropped without
// ending one, so pool and pool2 still meet in a single group of two.
TEST(StagePipeline, ScheduleSplitsByModeAndKeepsDirtyObjects) {
  Flagged serial(true, false), pool(false, false), pool2(false, false), clean(false, false, false, false),
      itSerial(true, true), itPool(false, true), cachedPool(false, false, false, true, true);
  Schedule s;
  // An empty list leaves nothing to run, which BuildSchedule reports as false.
  EXPECT_FALSE(TolumScene::BuildSchedule(s, {}, false));
  ASSERT_TRUE(TolumScene::BuildSchedule(s, {&serial, &pool, nullptr, &clean, &pool2, &itSerial, &itPool}, false));
  EXPECT_EQ(Shape(s), (std::vector<std::pair<LONG, std::size_t>>{
                          {kModeSerial, 1}, {kModePool, 2}, {kModeIterativeSerial, 1}, {kModeIterativePool, 1}}));

  // Re-evaluated frames keep only the objects that run on them; the schedule is rebuilt.
  ASSERT_TRUE(TolumScene::BuildSchedule(s, {&serial, &cachedPool, &pool}, true));
  // The same Schedule is passed again on purpose: its four earlier groups must be gone. With the
  // last argument true, serial and pool drop out although they are dirty, because only cachedPool
  // answers true to RunsOnCachedFrame.
  EXPECT_EQ(Shape(s), (std::vector<std::pair<LONG, std::size_t>>{{kModePool, 1}}));
  EXPECT_EQ(s[0].objects[0], &cachedPool);
}

// Builds the scene's objects without running a frame: parameters read and dirty state synced.
void Prepare(Fixture& f) {
  // The sync has to come first, since the broadcast can only reach objects the scene already
  // holds. The log is cleared last, so a test sees just what its own pass calls.
  f.scene->SyncWithHost(f.doc.doc());
  f.scene->SetStage(kStageStartSimulation);
  f.scene->BroadcastStage();
  f.rec.Clear();
}

// Runs one probe through a whole frame for each kind of group. A serial iterative group repeats
// the full sequence for each iteration, while a pool one prepares and finishes once around all its
// Executes unless the probe asks to be prepared each time. A probe that is not ready loses its
// Executes but still gets Finish; in the pool case that leaves one Prepare, PrepareExecute and
// Finish for three iterations.
TEST(StagePipeline, GroupRunnersCallTheOperationsInOrder) {
  struct Case {
    const char* name;
    LONG behaviour;
    LONG iterations;
    std::vector<std::string> want;
  };
  const std::vector<std::string> once = {"Prepare", "PrepareExecute", "Execute", "Finish"};
  const Case cases[] = {
      {"serial", kAlwaysDirty | kSerial, 1, once},
      {"pool", kAlwaysDirty, 1, once},
      {"iterative serial",
       kAlwaysDirty | kSerial | kIterative,
       2,
       {"Prepare", "PrepareExecute", "Execute", "Finish", "Prepare", "PrepareExecute", "Execute", "Finish"}},
      {"iterative serial, not ready",
       kAlwaysDirty | kSerial | kIterative | kNotReady,
       2,
       {"Prepare", "PrepareExecute", "Finish", "Prepare", "PrepareExecute", "Finish"}},
      {"iterative pool",
       kAlwaysDirty | kIterative,
       3,
       {"Prepare", "PrepareExecute", "Execute", "Execute", "Execute", "Finish"}},
      {"iterative pool, prepared each time",
       kAlwaysDirty | kIterative | kPrepareEach,
       2,
       {"Prepare", "PrepareExecute", "Execute", "Finish", "Prepare", "PrepareExecute", "Execute", "Finish"}},
      {"iterative pool, not ready", kAlwaysDirty | kIterative | kNotReady, 3, {"Prepare", "PrepareExecute", "Finish"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Both the CPU count and the root's thread limit are set to 4, so the worker count expected
    // below does not depend on the machine running the test.
    hostimpl::SetCPUCount(4);
    f.AddProbe("p", {.stageMask = Stage(5), .behaviour = c.behaviour, .iterations = c.iterations});
    f.SetRoot(kRootThreadLimit, LONG(4));
    f.Frame(0);
    std::vector<std::string> ops;
    // The frame also logs calls such as ReadParameters from its broadcasts; only the four
    // operations of a group run are compared.
    for (const std::string& op : f.rec.Ops("p"))
      if (op == "Prepare" || op == "PrepareExecute" || op == "Execute" || op == "Finish") ops.push_back(op);
    EXPECT_EQ(ops, c.want) << c.name;
    // Pool runs reach every worker once per run, serial runs only the scene thread.
    const std::size_t runs = std::count(c.want.begin(), c.want.end(), "Execute");
    // The operation log shows one Execute per run, while the thread log has an entry for each
    // worker. Three iterations in the pool thus give 3 * 4 = 12 entries, two serial iterations
    // give 2, and a probe that is not ready gives 0.
    const std::size_t perRun = (c.behaviour & kSerial) ? 1 : 4;
    EXPECT_EQ(f.rec.threads["p"].size(), runs * perRun) << c.name;
  }
}

// A grid the memory budget refuses in an object's Prepare ends the frame there, though the object
// goes on as if it had it: neither it nor an object after it executes, and the frame fails with one
// line naming the budget and the grid. Within the budget both execute.
TEST(StagePipeline, AGridTheBudgetRefusesEndsTheFrameBeforeAnyExecute) {
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "fits" : "refused");
    Fixture f;
    f.AddProbe("grid", {.stageMask = Stage(5), .behaviour = kAlwaysDirty | kIterative | kGridInPrepare, .iterations = 2});
    f.AddProbe("after", {.category = kCategoryForce, .stageMask = Stage(5), .priority = 1});
    // What the process holds already (earlier tests' particle blocks) stays out of the test's room.
    const LLONG held = GeMemoryBudgetInUse();
    // The grid takes 64000 cells of 8 bytes, 512000 bytes or 500 KB. A room of 1 << 20 bytes (1
    // MB) holds it; 256 << 10 bytes (256 KB) does not.
    hostimpl::SetMemoryBudget(held + (fits ? 1 << 20 : 256 << 10));
    f.Frame(0);
    // Reset before any check: the ASSERT_EQ below returns from the test when it fails, and the
    // small budget would then stay in force for the tests that follow.
    hostimpl::SetMemoryBudget(0);
    std::vector<std::string> executed;
    for (const std::string& e : f.rec.events)
      if (e.ends_with(":Execute")) executed.push_back(e.substr(0, e.find(':')));
    const std::vector<std::string> failures = f.scene->GetFailures();
    if (fits) {
      // "grid" appears twice because it has two iterations, and "after" once.
      EXPECT_EQ(executed, (std::vector<std::string>{"grid", "grid", "after"}));
      EXPECT_TRUE(failures.empty());
      continue;
    }
    EXPECT_TRUE(executed.empty());
    ASSERT_EQ(failures.size(), 1u);
    // The match stops before the budget's own size, which depends on what the process held when
    // the test began.
    EXPECT_NE(failures[0].find(": a grid of 64000 cells (500.0 KB) does not fit in the memory budget of "),
              std::string::npos)
        << failures[0];
  }
}

// Calls the runners directly to see the record each Execute receives. The serial runner hands on
// the caller's record, here with lastThread set and thread index 0. The pool runner calls the job
// once per worker with that worker's own record.
TEST(StagePipeline, SerialRecordsAndPoolRecords) {
  struct Seen : iObject {
    std::vector<EvaluationThreadData> records;
    std::mutex m;
    bool IsDirty() const override { return true; }
    void Execute(EvaluationThreadData& d) override {
      // The three pool workers may be in Execute at the same time, so adding to the shared vector
      // needs the lock. The record is copied, which keeps it readable after the run.
      std::lock_guard<std::mutex> lock(m);
      records.push_back(d);
    }
  };
  Seen seen;
  EvaluationThreadData record;
  record.lastThread = TRUE;
  TolumScene::RunSerialGroup({&seen}, record);
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_TRUE(seen.records[0].lastThread);
  EXPECT_EQ(seen.records[0].threadIndex, 0);

  seen.records.clear();
  EvaluationPool control;
  ASSERT_TRUE(control.Start(EvaluationThreadData(), 3));
  std::vector<iObject*> jobs = {&seen};
  TolumScene::RunPoolGroup(jobs, &control);
  ASSERT_EQ(seen.records.size(), 3u);
  for (const EvaluationThreadData& d : seen.records) {
    // The record points at the caller's own job vector, not at a copy, so that vector has to
    // outlive the run.
    EXPECT_EQ(d.jobs, &jobs);
    // Of three workers with indexes 0 to 2, only index 2 carries the last-thread flag. Workers
    // finish in no fixed order, so the check goes by index and not by position in records.
    EXPECT_EQ(bool(d.lastThread), d.threadIndex == 2);
    for (LLONG w : d.user) EXPECT_EQ(w, 0);
  }

  // Without a pool nothing executes.
  seen.records.clear();
  TolumScene::RunPoolGroup(jobs, nullptr);
  EXPECT_TRUE(seen.records.empty());
}

// "late" is added before "early", so insertion order alone cannot produce the expected result.
// "late" and "same" share priority 2, which leaves their categories to decide.
TEST(StagePipeline, SimulationPassRunsStagesThreeAndFiveToFifteenByPriority) {
  Fixture f;
  f.AddProbe("late", {.category = kCategoryChannel, .stageMask = Stage(5), .priority = 2});
  f.AddProbe("early", {.category = kCategoryForce, .stageMask = Stage(5), .priority = 1});
  f.AddProbe("same", {.category = kCategoryForce, .stageMask = Stage(5), .priority = 2});
  // With all mask bits set, this probe runs in whatever stage the pass executes, so its recorded
  // stages are the list of those stages.
  f.AddProbe("every", {.stageMask = ~0u});
  Prepare(f);
  ASSERT_TRUE(f.scene->RunSimulationPass(false));

  std::vector<std::string> order;
  for (const std::string& e : f.rec.events)
    if (e.ends_with(":Execute")) order.push_back(e.substr(0, e.find(':')));
  // Stage 5: priority first, then category order (a channel before a force of equal priority).
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"every", "every", "early", "late", "same"}));
  // The first "every" in the order above comes from stage 3 and the second from stage 5. The full
  // list is 3 and then 5 to 15, twelve stages.
  std::vector<LONG> want = {3};
  for (LONG s = 5; s <= 15; ++s) want.push_back(s);
  EXPECT_EQ(f.rec.stages["every"], want);  // never in 2, 4 or 16
}

// The box is found between stage 3 and the later stages, and what follows depends on it. Without a
// box the scene is marked empty and channels free their data. With one, the solver is fitted
// first, and the other objects only if no solver is left unready. Value ranges need a ready solver
// as well as the box.
TEST(StagePipeline, BoundsStageFitsObjectsToTheSceneBox) {
  struct Case {
    const char* name;
    bool follower;  // an object that gives the box
    LONG solver;    // -1 none, else its behaviour
    bool wantEmpty;
    bool wantFitted;  // non-solvers fitted
    bool wantRanges;  // channel value ranges in stage 16
  };
  const Case cases[] = {
      {"no box", false, kAlwaysDirty, true, false, false},
      {"box, no solver", true, -1, false, true, false},
      {"box, ready solver", true, kAlwaysDirty, false, true, true},
      {"box, solver not ready", true, kAlwaysDirty | kNotReady, false, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The geometry probe is there in every case, with the same corners; only kExtends makes it
    // contribute them to the scene box. That way its own FreeData and FitToBounds counts can be
    // checked in the "no box" case too.
    BaseObject* box = f.AddProbe(
        "box", {.category = kCategoryGeometry, .behaviour = kAlwaysDirty | (c.follower ? kExtends : kNoFollow)});
    hostkit::SetParam(box, kParamBoundsMin, GeData(Vector(-1, -2, -3)));
    hostkit::SetParam(box, kParamBoundsMax, GeData(Vector(1, 2, 3)));
    f.AddProbe("channel", {.category = kCategoryChannel});
    BaseObject* off = f.AddProbe("off", {.category = kCategoryChannel});
    if (c.solver >= 0)
      f.AddProbe("solver", {.category = kCategorySolver, .stageMask = Stage(3), .behaviour = c.solver});
    Prepare(f);
    // Switched off after Prepare, so the object has been read and synced like the others and
    // differs from "channel" only in this bit during the pass.
    f.Obj(off)->SetState(kStateEnabled, false);
    // A solver that is not data-ready makes itself so in its Prepare (stage 3).
    ASSERT_TRUE(f.scene->RunSimulationPass(false)) << c.name;

    EXPECT_EQ(f.scene->HasSceneState(kSceneBoundsEmpty), c.wantEmpty) << c.name;
    EXPECT_EQ(f.rec.Count("channel:FreeData"), c.wantEmpty ? 1 : 0) << c.name;
    EXPECT_EQ(f.rec.Count("off:FreeData"), c.wantEmpty ? 1 : 0) << c.name;  // enabled or not
    EXPECT_EQ(f.rec.Count("box:FreeData"), 0) << c.name;                    // geometry keeps its data
    EXPECT_EQ(f.rec.Count("channel:FitToBounds"), c.wantFitted ? 1 : 0) << c.name;
    EXPECT_EQ(f.rec.Count("box:FitToBounds"), c.wantFitted ? 1 : 0) << c.name;
    EXPECT_EQ(f.rec.Count("off:FitToBounds"), 0) << c.name;
    // The solver is fitted whenever there is a box, ready or not. In the last case it therefore
    // counts 1 while "channel" and "box" count 0.
    EXPECT_EQ(f.rec.Count("solver:FitToBounds"), c.solver >= 0 && !c.wantEmpty ? 1 : 0) << c.name;
    EXPECT_EQ(f.rec.Count("channel:UpdateValueRange"), c.wantRanges ? 1 : 0) << c.name;
    EXPECT_EQ(f.rec.Count("solver:UpdateValueRange"), c.wantRanges ? 1 : 0) << c.name;
  }
}

// A re-evaluated frame still walks the stages, but only for objects that run on cached frames;
// finding the box and updating value ranges are left out. The second, ordinary pass on the same
// scene shows that the other probes do take part otherwise.
TEST(StagePipeline, ReevaluationPassSkipsTheSceneWideStages) {
  Fixture f;
  f.AddProbe("cached", {.stageMask = Stage(3) | Stage(9), .behaviour = kAlwaysDirty | kCached});
  f.AddProbe("plain", {.stageMask = Stage(3) | Stage(9)});
  f.AddProbe("box", {.category = kCategoryGeometry, .behaviour = kAlwaysDirty | kExtends});
  f.AddProbe("group", {.category = kCategoryParticle, .type = kTypeParticleGroup});
  Prepare(f);
  f.scene->GetFrameTime().simulatedTime = 1.0;

  ASSERT_TRUE(f.scene->RunSimulationPass(true));
  EXPECT_EQ(f.rec.stages["cached"], (std::vector<LONG>{3, 9}));
  EXPECT_EQ(f.rec.Count("plain:Execute"), 0);
  EXPECT_EQ(f.rec.Count("box:ExtendBounds"), 0);
  EXPECT_EQ(f.rec.Count("group:UpdateValueRange"), 0);

  f.rec.Clear();
  ASSERT_TRUE(f.scene->RunSimulationPass(false));
  // One Execute for each of its stages, 3 and 9.
  EXPECT_EQ(f.rec.Count("plain:Execute"), 2);
  EXPECT_EQ(f.rec.Count("box:ExtendBounds"), 1);
  EXPECT_EQ(f.rec.Count("group:UpdateValueRange"), 1);
}

// Broadcasts go to objects whatever their stage mask, so "idle" gets the same calls as "a". The
// start of a simulation also syncs the dirty state, the process stage does not, and the last stage
// only releases the links.
TEST(StagePipeline, BroadcastsReadEverythingBeforeSyncingAndReleaseAtTheEnd) {
  Fixture f;
  f.AddProbe("a", {.category = kCategoryChannel, .stageMask = Stage(5) | Stage(20)});
  f.AddProbe("idle", {.category = kCategorySettings});  // in no stage
  f.AddProbe("cache", {.category = kCategoryCache, .stageMask = Stage(5)});
  f.scene->SyncWithHost(f.doc.doc());
  f.rec.Clear();

  f.scene->SetStage(kStageStartSimulation);
  f.scene->BroadcastStage();
  const std::vector<std::string> wantA = {"ReadParameters", "ResolveLinks", "UpdateDerived", "SyncDirtyState"};
  EXPECT_EQ(f.rec.Ops("a"), wantA);
  EXPECT_EQ(f.rec.Ops("idle"), wantA);
  EXPECT_TRUE(f.rec.Ops("cache").empty());  // caches have their own stages
  EXPECT_EQ(f.rec.events[0], "a:ReadParameters");
  // Entry 1 is the read of "idle", so the first resolve is entry 2. A link may lead to any other
  // object, whose parameters have to be current by then.
  EXPECT_EQ(f.rec.events[2], "a:ResolveLinks");  // every object read before any resolves

  f.rec.Clear();
  f.scene->SetStage(kStageProcess);
  f.scene->BroadcastStage();
  EXPECT_EQ(f.rec.Ops("a"), (std::vector<std::string>{"ReadParameters", "ResolveLinks", "UpdateDerived"}));

  f.rec.Clear();
  f.scene->SetStage(kStageFinishVisual);
  f.scene->BroadcastStage();
  EXPECT_EQ(f.rec.Ops("a"), std::vector<std::string>{"ReleaseLinks"});
  // Releasing also takes back the refreshed mark.
  EXPECT_FALSE(f.Obj(f.doc.Find("a"))->HasState(kStateRefreshed));
}

// Loading reads the cache object and only prepares it; saving runs it and releases its links at
// the end. Saving does not read the parameters again, so StartSimulation has to come before
// SaveCache.
TEST(StagePipeline, CacheStagesLoadAndSave) {
  Fixture f;
  f.AddProbe("cache", {.category = kCategoryCache});
  f.scene->SyncWithHost(f.doc.doc());
  f.rec.Clear();
  EXPECT_TRUE(f.scene->StartSimulation());
  EXPECT_EQ(f.scene->GetStage(), kStageLoadCache);
  EXPECT_EQ(f.rec.Ops("cache"),
            (std::vector<std::string>{"ReadParameters", "ResolveLinks", "SyncDirtyState", "Prepare"}));
  f.rec.Clear();
  EXPECT_TRUE(f.scene->SaveCache());
  EXPECT_EQ(f.scene->GetStage(), kStageSaveCache);
  EXPECT_EQ(f.rec.Ops("cache"), (std::vector<std::string>{"Prepare", "Execute", "Finish", "ReleaseLinks"}));
  // A single entry of 0: the save executes once, on thread index 0, not across a pool.
  EXPECT_EQ(f.rec.threads["cache"], std::multiset<LONG>{0});
}

// Index 25 is the last one with a name. Just outside the range, at 26 and -1, the result is an
// empty string and not a null pointer, which EXPECT_STREQ would tell apart.
TEST(StagePipeline, StageNames) {
  EXPECT_STREQ(StageName(0), "Load Cache");
  EXPECT_STREQ(StageName(4), "Calculate Bounds");
  EXPECT_STREQ(StageName(16), "Finish");
  EXPECT_STREQ(StageName(18), "Finish Framework sub-stepping");
  EXPECT_STREQ(StageName(25), "Process");
  EXPECT_STREQ(StageName(26), "");
  EXPECT_STREQ(StageName(-1), "");
}

}  // namespace
