// Reading and writing scene files and documents of 100,000 objects in three shapes: flat, all under
// one parent, and all of one name. The flat case is the peer of the others: each within 2x of it
// shows no per-child or per-name scan; the document reader is set beside the scene loader.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host.h"
#include "hostscene/scene_loader.h"

namespace {

constexpr int kObjects = 100000;

enum Shape { kFlat, kUnderOne, kOneName };

std::string SceneText(Shape shape) {
  std::string objects;
  for (int i = 0; i < kObjects; ++i) {
    if (i) objects += ",\n";
    objects += "{\"type\": \"Null\", \"name\": \"";
    objects += shape == kOneName ? std::string("same") : std::to_string(i);
    objects += "\"}";
  }
  if (shape == kUnderOne) objects = "{\"type\": \"Null\", \"name\": \"parent\", \"children\": [\n" + objects + "]}";
  return "{\"objects\": [\n" + objects + "]}\n";
}

struct Inputs {
  std::string scene[3];
  std::vector<UCHAR> doc[3];
  BaseDocument* loaded[3] = {};
};

Inputs& Data() {
  static Inputs* in = [] {
    auto* d = new Inputs;
    for (int s = 0; s < 3; ++s) {
      d->scene[s] = SceneText(Shape(s));
      std::string error;
      auto scene = hostscene::ParseScene(d->scene[s], "bench.json", &error);
      if (!scene) std::fprintf(stderr, "%s\n", error.c_str());
      d->loaded[s] = scene->TakeDocument();
      hostimpl::SaveDocumentToMemory(d->loaded[s], &d->doc[s]);
    }
    return d;
  }();
  return *in;
}

void LoadScene(benchmark::State& state, Shape shape) {
  const std::string& text = Data().scene[shape];
  for (auto _ : state) {
    std::string error;
    auto scene = hostscene::ParseScene(text, "bench.json", &error);
    benchmark::DoNotOptimize(scene.get());
  }
}

void WriteScene(benchmark::State& state, Shape shape) {
  BaseDocument* doc = Data().loaded[shape];
  for (auto _ : state) benchmark::DoNotOptimize(hostscene::WriteScene(doc));
}

void LoadDocument(benchmark::State& state, Shape shape) {
  const std::vector<UCHAR>& bytes = Data().doc[shape];
  for (auto _ : state) {
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
    benchmark::DoNotOptimize(doc);
    BaseDocument::Free(doc);
  }
}

void SaveDocument(benchmark::State& state, Shape shape) {
  BaseDocument* doc = Data().loaded[shape];
  for (auto _ : state) {
    std::vector<UCHAR> bytes;
    hostimpl::SaveDocumentToMemory(doc, &bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}

#define READER_BENCH(op)                                                                     \
  void BM_##op##Flat(benchmark::State& s) { op(s, kFlat); }                                  \
  void BM_##op##UnderOne(benchmark::State& s) { op(s, kUnderOne); }                          \
  void BM_##op##OneName(benchmark::State& s) { op(s, kOneName); }                            \
  BENCHMARK(BM_##op##Flat)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();     \
  BENCHMARK(BM_##op##UnderOne)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); \
  BENCHMARK(BM_##op##OneName)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

READER_BENCH(LoadScene)
READER_BENCH(WriteScene)
READER_BENCH(LoadDocument)
READER_BENCH(SaveDocument)

}  // namespace

int main(int argc, char** argv) {
  // A save writes tens of megabytes into a growing buffer. Left to glibc's defaults, whether that
  // memory is fresh (page faults on every byte) or reused depends on what ran before, and moved one
  // shape against another by up to 10x in either direction. Keeping freed memory in the process and
  // interleaving the repetitions compares the shapes on their own work.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  auto m = benchsupport::RunForMedians(int(args.size()), args.data(), 15);
  if (m.empty()) return 1;
  std::printf("\n%-14s %10s %10s %10s   (ms; ratio to flat)\n", "", "flat", "under one", "one name");
  for (const char* op : {"LoadScene", "WriteScene", "LoadDocument", "SaveDocument"}) {
    const std::string b = std::string("BM_") + op;
    const double flat = m[b + "Flat"], under = m[b + "UnderOne"], name = m[b + "OneName"];
    std::printf("%-14s %10.1f %5.1f (%.2fx) %5.1f (%.2fx)\n", op, flat / 1e6, under / 1e6, under / flat, name / 1e6,
                name / flat);
  }
  std::printf("document reader / scene loader (flat): %.2fx\n", m["BM_LoadDocumentFlat"] / m["BM_LoadSceneFlat"]);
  return 0;
}
