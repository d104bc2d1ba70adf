// Access-unit parser throughput on an 8 MiB stream, fed in 64 KiB and in 1 KiB
// chunks, against memchr over the same bytes (the floor of any start-code
// search). Compare the bytes_per_second figures of one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "video/annex_b.h"

namespace {

using tqr::video::Bytes;

// Pictures of 20-60 KiB of random slice data (with any accidental 00 00 01
// broken up, as emulation prevention does), each behind an AUD, a key picture
// with SPS and PPS every 30.
const Bytes& stream() {
  static const Bytes bytes = [] {
    Bytes out;
    std::mt19937 random(7);
    int picture = 0;
    while (out.size() < 8u * 1024 * 1024) {
      const Bytes aud{0, 0, 0, 1, 0x09, 0xF0};
      out.insert(out.end(), aud.begin(), aud.end());
      if (picture % 30 == 0) {
        const Bytes sets{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
        out.insert(out.end(), sets.begin(), sets.end());
      }
      const Bytes slice{0, 0, 0, 1, static_cast<std::uint8_t>(picture % 30 == 0 ? 0x65 : 0x41)};
      out.insert(out.end(), slice.begin(), slice.end());
      const std::size_t size = 20 * 1024 + random() % (40 * 1024);
      for (std::size_t i = 0; i < size; ++i) {
        auto b = static_cast<std::uint8_t>(random());
        if (b <= 3 && out.size() >= 2 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0)
          b = 0x55;
        out.push_back(b);
      }
      ++picture;
    }
    return out;
  }();
  return bytes;
}

void BM_Parser(benchmark::State& state) {
  const Bytes& bytes = stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t units = 0;
  for (auto _ : state) {
    tqr::video::H264AccessUnitParser parser;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      auto out =
          parser.feed(tqr::video::ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
      units += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Parser)->Arg(64 * 1024)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_Memchr(benchmark::State& state) {
  const Bytes& bytes = stream();
  for (auto _ : state) {
    std::size_t ones = 0;
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* end = bytes.data() + bytes.size();
    while (at < end) {
      const void* hit = std::memchr(at, 0x01, static_cast<std::size_t>(end - at));
      if (!hit) break;
      ++ones;
      at = static_cast<const std::uint8_t*>(hit) + 1;
    }
    benchmark::DoNotOptimize(ones);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
