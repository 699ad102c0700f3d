// Scene lookups on 10,000 engine objects beside a plain std::unordered_map holding the same
// host object -> engine object pairs, looked up with the same keys in the same order.
//
// Peers: FindObject (one category, and every category) against unordered_map::find, alone and
// followed by the enabled test FindObject makes; CollectObjects over the whole scene against a
// walk of the unordered_map; CollectObjects over an include list of 1,000 hosts against 1,000
// finds of the already resolved keys, and against the list resolved entry by entry as ours does
// (the host's link resolution). The ratios (ours / peer) are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kBenchNode = 1399500;
// World writes this parameter on each host node and BenchObject reads it back, which is how a node
// chooses its engine object's category.
constexpr LONG kParamCategory = 9001;
// Keep it a multiple of 10: World splits it evenly over ten folders, and the whole-scene
// benchmarks count this many items per iteration.
constexpr int kObjects = 10000;
// Must not exceed kObjects, since the list is filled from the first kListed keys.
constexpr int kListed = 1000;

// A minimal engine object that does no work of its own, so the benchmarks measure the lookup and
// not the objects.
class BenchObject : public iObject {
 public:
  // The category is read once, here, so the host parameter has to be set before the scene creates
  // the object. Without the parameter it falls back to kCategoryOperator.
  BenchObject(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    category_ = handle_.GetLong(kParamCategory, kCategoryOperator);
  }
  int GetTypeId() const override { return 100 + category_; }
  int GetCategory() const override { return category_; }
  // Adds one of the four lowest bits to the caller's mask and leaves the others alone: category 6
  // gives 6 % 4 = 2, so bit value 4.
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << (category_ % 4); }
  iBase* Clone() const override { return CloneAs(*this); }

 private:
  LONG category_ = 0;
};

constexpr EngineClassRow kRows[] = {{kBenchNode, MakeEngineObject<BenchObject>}};

struct World {
  // Builds the host tree, lets the scene make its engine objects from it, then copies the
  // resulting pairs into the peer map. Each stage reads what the one before produced, so they
  // cannot be reordered.
  World() : factory(kRows) {
    hostimpl::NodeType t;
    t.id = kBenchNode;
    t.name = "Bench node";
    t.bases = {kSceneRootType};
    hostimpl::RegisterNodeType(t);
    // Registered only if nothing else has done so already.
    if (!hostimpl::FindNodeType(kSceneRootType)) {
      hostimpl::NodeType root;
      root.id = kSceneRootType;
      root.name = "Bench root";
      hostimpl::RegisterNodeType(root);
    }
    BaseObject* root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TolumScene>(root);
    // Set before SyncWithHost, which needs the factory to create the engine objects.
    scene->SetFactory(&factory);
    // Ten folders of a thousand nodes, categories cycling through those that hold objects.
    for (int folder = 0; folder < 10; ++folder) {
      // Folders are plain nulls with no row in kRows; they only give the tree some depth.
      BaseObject* parent = doc.Add(Onull, "folder", root);
      for (int i = 0; i < kObjects / 10; ++i) {
        BaseObject* op = doc.Add(kBenchNode, nullptr, parent);
        // Uses the running index over all folders, so the cycle carries on from one folder to the
        // next: folder 3, i = 7 takes entry 3007 modulo the number of categories.
        LONG c = kSceneCategories[(folder * (kObjects / 10) + i) % std::size(kSceneCategories)];
        hostkit::SetParam(op, kParamCategory, GeData(c));
      }
    }
    scene->SyncWithHost(doc.doc());
    // Keys and peer entries come from the scene's own containers, so both sides hold the same host
    // and object pairs.
    for (LONG c : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(c)) {
        keys.push_back(host);
        categories[host] = c;
        peer.emplace(host, obj);
      }
    // The fixed seed gives the same order on every run, and shuffling keeps lookups from following
    // the order in which the containers were walked.
    std::mt19937 rng(12345);
    std::shuffle(keys.begin(), keys.end(), rng);
    // Filled after the shuffle so that keyCategories[i] belongs to keys[i]; shuffling keys again
    // later would break the pairing.
    for (const BaseObject* k : keys) keyCategories.push_back(categories[k]);
    BaseObject* holder = doc.Add(Onull, "holder");
    list = hostkit::AddToList(holder, 1000, nullptr);
    // Takes the first 1,000 shuffled keys, the same hosts BM_UnorderedMap_ListFind looks up. The
    // cast is needed because keys stores const pointers and the list takes mutable ones.
    for (int i = 0; i < kListed; ++i) list->InsertObject(const_cast<BaseObject*>(keys[i]), 0);
  }

  // Declared ahead of scene on purpose or not, the order counts: members are destroyed in reverse,
  // so the scene goes before the factory and the document it was built on.
  hostkit::DocFixture doc;
  EngineFactory factory;
  std::unique_ptr<TolumScene> scene;
  std::vector<const BaseObject*> keys;
  std::vector<LONG> keyCategories;
  std::map<const BaseObject*, LONG> categories;
  // Borrows the scene's objects; nothing is deleted through these pointers.
  std::unordered_map<const BaseObject*, iBase*> peer;
  InExcludeData* list = nullptr;
};

// Built by the first benchmark that runs, ahead of its timed loop, and shared by the rest, which
// must therefore leave it unchanged.
World& TheWorld() {
  static World w;
  return w;
}

// One iteration looks up all 10,000 keys, each with its own category, so the reported time is for
// the batch and the item rate is per lookup.
void BM_FindObject_Category(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    for (std::size_t i = 0; i < w.keys.size(); ++i)
      benchmark::DoNotOptimize(w.scene->FindObject(w.keys[i], w.keyCategories[i], kDataBitAny, kDataBitAny, kTypeAny));
  state.SetItemsProcessed(state.iterations() * std::int64_t(w.keys.size()));
}

// The same keys without the category, so the difference from BM_FindObject_Category is the cost of
// not knowing where to look.
void BM_FindObject_AnyCategory(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    for (const BaseObject* k : w.keys)
      benchmark::DoNotOptimize(w.scene->FindObject(k, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny));
  state.SetItemsProcessed(state.iterations() * std::int64_t(w.keys.size()));
}

void BM_UnorderedMap_Find(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    for (const BaseObject* k : w.keys) {
      auto it = w.peer.find(k);
      benchmark::DoNotOptimize(it == w.peer.end() ? nullptr : it->second);
    }
  state.SetItemsProcessed(state.iterations() * std::int64_t(w.keys.size()));
}

// The same finds, then the enabled test FindObject makes on the object found.
void BM_UnorderedMap_FindEnabled(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    for (const BaseObject* k : w.keys) {
      auto it = w.peer.find(k);
      // The enabled state is read only on a hit, which adds a visit to the object itself to the
      // cost of the find.
      benchmark::DoNotOptimize(it != w.peer.end() && it->second->IsEnabledState() ? it->second : nullptr);
    }
  state.SetItemsProcessed(state.iterations() * std::int64_t(w.keys.size()));
}

// A null list stands for the whole scene. Clearing out keeps its reserved capacity, so pushing up
// to kObjects results allocates nothing inside the loop.
void BM_CollectObjects_All(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<iBase*> out;
  out.reserve(kObjects);
  for (auto _ : state) {
    out.clear();
    CollectObjects(w.scene.get(), nullptr, out, kCategoryAll, kDataBitAny, kTypeAny, kDataBitAny, true, kDataBitAny);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

// The lower bound for collecting everything: one pass over the map with no filtering of the
// objects.
void BM_UnorderedMap_Walk(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<iBase*> out;
  out.reserve(kObjects);
  for (auto _ : state) {
    out.clear();
    for (const auto& [host, obj] : w.peer) out.push_back(obj);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_CollectObjects_List(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<iBase*> out;
  out.reserve(kListed);
  for (auto _ : state) {
    out.clear();
    CollectObjects(w.scene.get(), w.list, out, kCategoryAll, kDataBitAny, kTypeAny, kDataBitAny, true, kDataBitAny);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}

// Starts from host pointers already at hand, so it leaves out the cost of resolving list links,
// which BM_UnorderedMap_ListResolveFind includes.
void BM_UnorderedMap_ListFind(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<iBase*> out;
  out.reserve(kListed);
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < kListed; ++i) {
      auto it = w.peer.find(w.keys[i]);
      if (it != w.peer.end()) out.push_back(it->second);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}

// The same list entries resolved as CollectObjects resolves them, then found in the peer.
void BM_UnorderedMap_ListResolveFind(benchmark::State& state) {
  World& w = TheWorld();
  BaseDocument* doc = w.doc.doc();
  std::vector<iBase*> out;
  out.reserve(kListed);
  for (auto _ : state) {
    out.clear();
    for (LONG i = 0; i < w.list->GetObjectCount(); ++i) {
      // The link is resolved through the document on every pass, and the result is cast to the
      // map's key type before the find.
      auto it = w.peer.find(static_cast<const BaseObject*>(w.list->ObjectFromIndex(doc, i)));
      if (it != w.peer.end()) out.push_back(it->second);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}

// These names are the keys main uses to pair results, so renaming a benchmark means changing the
// pairs there too. All keep the default time unit, which the ratios rely on.
BENCHMARK(BM_FindObject_Category);
BENCHMARK(BM_FindObject_AnyCategory);
BENCHMARK(BM_UnorderedMap_Find);
BENCHMARK(BM_UnorderedMap_FindEnabled);
BENCHMARK(BM_CollectObjects_All);
BENCHMARK(BM_UnorderedMap_Walk);
BENCHMARK(BM_CollectObjects_List);
BENCHMARK(BM_UnorderedMap_ListFind);
BENCHMARK(BM_UnorderedMap_ListResolveFind);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores results by function name, then passes the runs on so the usual table still prints.
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median when repeated, else the single run.
    for (const Run& r : runs) {
      // Single runs overwrite each other until a median arrives; from then on the name is in
      // medians and later single runs are ignored. Repetitions of 12, 10 and 11 end up as 11.
      if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name))
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians.insert(r.run_name.function_name);
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Stops with an error on a mistyped flag instead of running everything without it.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each pair does the same number of lookups per iteration, so dividing batch times also gives
  // the ratio per lookup.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_FindObject_Category", "BM_UnorderedMap_Find"},
      {"BM_FindObject_Category", "BM_UnorderedMap_FindEnabled"},
      {"BM_FindObject_AnyCategory", "BM_UnorderedMap_Find"},
      {"BM_CollectObjects_All", "BM_UnorderedMap_Walk"},
      {"BM_CollectObjects_List", "BM_UnorderedMap_ListFind"},
      {"BM_CollectObjects_List", "BM_UnorderedMap_ListResolveFind"},
  };
  std::printf("\nratio (ours / peer), %d engine objects:\n", kObjects);
  for (const auto& [ours, peer] : pairs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(peer);
    // A pair is skipped when a filter left either side out, and the test above zero protects the
    // division. A batch of 300 against 100 prints 3.00, meaning ours takes three times as long.
    if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
      std::printf("  %-26s / %-31s = %.2f\n", ours, peer, a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
