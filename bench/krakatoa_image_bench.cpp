// A 1920 x 1080 particle image through the render callbacks beside a plain copy: the save hook
// files the delivered colour image (six floats a pixel, 50 MB) into the renderer's store, then the
// copy-back composites it over a four-channel host colour buffer; against memcpy of the image's
// bytes in the same run. Measured: ns per pixel of each and their ratio (goal: at most 2.5x the
// copy). Single-threaded, as the host's render thread runs both.
//
//   krakatoa_image_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "krakatoa/krakatoa_copy_back.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

constexpr LONG kW = 1920, kH = 1080;
constexpr std::size_t kPixels = std::size_t(kW) * std::size_t(kH);
constexpr std::size_t kBytes = kPixels * sizeof(krakatoasr::frame_buffer_pixel_data);

std::vector<krakatoasr::frame_buffer_pixel_data>& Image() {
  static std::vector<krakatoasr::frame_buffer_pixel_data> image = [] {
    std::vector<krakatoasr::frame_buffer_pixel_data> im(kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const float a = float(i % 5) * 0.25f;  // a fifth of the pixels empty
      im[i] = {0.2f * a, 0.4f * a, 0.6f * a, a, a, a};
    }
    return im;
  }();
  return image;
}

void BM_SaveAndCopyBack(benchmark::State& state) {
  Krakatoa_Renderer renderer;
  VPBuffer host(kW, kH, 4);
  for (float& v : host.Pixels()) v = 0.5f;
  const krakatoasr::output_type_t kinds[1] = {krakatoasr::OUTPUT_RGBA};
  const krakatoasr::frame_buffer_pixel_data* images[1] = {Image().data()};
  for (auto _ : state) {
    KrakatoaImageStore& store = renderer.GetStore(kKrakatoaColor);
    store.Clear();
    Krakatoa_C4D_SaveHook hook(&store, nullptr, nullptr, nullptr, nullptr);
    hook.SaveRenderData(kW, kH, 1, kinds, images);
    CopyImageToBuffer(nullptr, &host, renderer, 0, 0, kW - 1, kH - 1, kW, 0, 0, kKrakatoaColor, false);
    benchmark::DoNotOptimize(host.Pixels().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void BM_Copy(benchmark::State& state) {
  std::vector<char> to(kBytes, 0);
  const char* from = reinterpret_cast<const char*>(Image().data());
  for (auto _ : state) {
    std::memcpy(to.data(), from, kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

BENCHMARK(BM_SaveAndCopyBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Image();
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double copy = median("BM_Copy"), round = median("BM_SaveAndCopyBack");
  if (copy <= 0 || round <= 0) return 1;
  std::printf("\n%ld x %ld image, %.1f MB: copy %.2f ns/pixel; save and copy-back %.2f ns/pixel, %.2f x the copy "
              "(goal <= 2.5)\n",
              long(kW), long(kH), double(kBytes) / 1e6, copy / double(kPixels), round / double(kPixels), round / copy);
  return 0;
}
