// Per-frame cost of the JPEG stream's pipeline on a private Xvfb display:
// capture (XShm), Lanczos scaling and TurboJPEG encoding (quality 82, 4:4:4),
// stage by stage and whole, against a bare TurboJPEG encode of the same frame
// measured in the same run.
//
//   cmake --preset release && cmake --build --preset release --target jpeg_pipeline_bench
//   build/release/bench/jpeg_pipeline_bench --benchmark_enable_random_interleaving=true
// (interleaving the runs spreads this machine's swings in speed over all of
// them alike, so the ratios hold)
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_picture.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "video/capture.h"
#include "video/jpeg_encoder.h"

namespace {

using tqr::video::JpegCapture;
using tqr::video::JpegEncoder;

constexpr int QUALITY = 82;
constexpr int MAX_WIDTH = 1920;

struct Desktop {
  Desktop(int width, int height) : display(width, height) {
    tqr::test::X11TestClient client;
    client.set_root_picture(width, height, tqr::bench::desktop_picture(width, height));
  }
  tqr::test::XvfbDisplay display;
};

std::unique_ptr<Desktop> g_desktop;
int g_width = 0;

void use_desktop(int width, int height) {
  if (g_desktop && g_width == width) return;
  g_desktop.reset();
  g_desktop = std::make_unique<Desktop>(width, height);
  g_width = width;
}

void BM_Capture(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = tqr::platform::ScreenCapturer::create();
  for (auto _ : state) benchmark::DoNotOptimize(capturer->grab().data);
}

void BM_Scale(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = tqr::platform::ScreenCapturer::create();
  const auto frame = capturer->grab();
  JpegEncoder encoder;
  for (auto _ : state) benchmark::DoNotOptimize(encoder.scale(frame, MAX_WIDTH));
}

void BM_Encode(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = tqr::platform::ScreenCapturer::create();
  const auto frame = capturer->grab();
  JpegEncoder encoder;
  const bool scaled = encoder.scale(frame, MAX_WIDTH).width != frame.width;
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    if (scaled) {
      encoder.compress_scaled(QUALITY, jpeg);
    } else {
      encoder.compress(frame, QUALITY, jpeg);
    }
  }
  state.counters["jpeg_kib"] = static_cast<double>(jpeg.size()) / 1024;
}

// Scaling and encoding at once, as a frame of the stream does them, on one
// grab: the pipeline without the capture.
void BM_ScaleAndEncode(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = tqr::platform::ScreenCapturer::create();
  const auto frame = capturer->grab();
  JpegEncoder encoder;
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) encoder.encode(frame, MAX_WIDTH, QUALITY, jpeg);
}

void BM_Pipeline(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  JpegCapture capture;
  for (auto _ : state) benchmark::DoNotOptimize(capture.capture_jpeg(MAX_WIDTH, QUALITY).jpeg);
}

// The baseline: TurboJPEG alone on the picture that is sent, from packed RGB
// made outside the measurement (the grab itself, or the grab scaled with the
// same Lanczos filter), with a fresh output buffer each time as a plain caller
// would have it.
void BM_BareEncode(benchmark::State& state) {
  use_desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = tqr::platform::ScreenCapturer::create();
  const auto grab = capturer->grab();
  const auto size = tqr::video::scaled_size(grab.width, grab.height, MAX_WIDTH);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3);
  SwsContext* to_rgb = sws_getContext(
      grab.width, grab.height, AV_PIX_FMT_BGR0, size.width, size.height, AV_PIX_FMT_RGB24,
      SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  const std::uint8_t* source[4] = {grab.data, nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(grab.stride), 0, 0, 0};
  std::uint8_t* target[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int target_stride[4] = {size.width * 3, 0, 0, 0};
  sws_scale(to_rgb, source, source_stride, 0, grab.height, target, target_stride);
  sws_freeContext(to_rgb);
  tjhandle handle = tjInitCompress();
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned long length = 0;
    tjCompress2(handle, rgb.data(), size.width, 0, size.height, TJPF_RGB, &out, &length, TJSAMP_444,
                QUALITY, TJFLAG_ACCURATEDCT);
    tjFree(out);
  }
  tjDestroy(handle);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1440});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Capture)->Apply(sizes);
BENCHMARK(BM_Scale)->Apply(sizes);
BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_ScaleAndEncode)->Apply(sizes);
BENCHMARK(BM_Pipeline)->Apply(sizes);
BENCHMARK(BM_BareEncode)->Apply(sizes);

// Keeps the medians so the ratios can be printed after the table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;      // "BM_Pipeline/1920/1080" -> ms, wall clock
  std::map<std::string, double> cpu_medians;  // the same in this process's CPU time

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        cpu_medians[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_desktop.reset();
  std::printf("\nMedian milliseconds per frame (quality %d, 4:4:4, at most %d wide):\n", QUALITY,
              MAX_WIDTH);
  for (const auto* table : {&reporter.medians, &reporter.cpu_medians}) {
    std::printf("%s:\n", table == &reporter.medians
                             ? "Wall clock (capture includes the X server's copy)"
                             : "CPU time of this process");
    for (const char* size : {"1920/1080", "2560/1440"}) {
      auto get = [&](const char* stage) {
        const auto found = table->find(std::string(stage) + "/" + size);
        return found == table->end() ? 0.0 : found->second;
      };
      if (get("BM_BareEncode") == 0) continue;  // filtered out
      const double pipeline = get("BM_Pipeline");
      const double bare = get("BM_BareEncode");
      std::printf(
          "  %s: capture %.2f, scale %.2f, encode %.2f, scale and encode at once %.2f, whole "
          "pipeline %.2f; bare encode %.2f; pipeline / bare = %.2f\n",
          size, get("BM_Capture"), get("BM_Scale"), get("BM_Encode"), get("BM_ScaleAndEncode"),
          pipeline, bare, pipeline / bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}
