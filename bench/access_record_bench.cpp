// active_sessions on access records of growing length, against reading the
// whole file once (the least any reader that starts at the top must do).
// active_sessions should stay flat as the record grows; the whole-file read
// grows with it. Compare the times of one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/access_record.h"
#include "app/file_bytes.h"
#include "support/temp_dir.h"

namespace {

// A folder whose "access.log" holds `lines` lines of the usual mix: connects,
// disconnects and rejected attempts from many addresses.
const std::filesystem::path& folder_with_lines(std::int64_t lines) {
  static tqr::test::TempDir root("tqr-access-bench");
  static std::map<std::int64_t, std::filesystem::path> made;
  auto& folder = made[lines];
  if (folder.empty()) {
    folder = root / std::to_string(lines);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "access.log", std::ios::binary);
    for (std::int64_t i = 0; i < lines; ++i) {
      const std::string address = "100.64." + std::to_string(i % 200) + "." + std::to_string(i % 7);
      switch (i % 3) {
        case 0:
          out << "2024-03-05T14:07:09+01:00\tconnected\t" << address << "\tQuest 3S using h264\n";
          break;
        case 1:
          out << "2024-03-05T14:07:10+01:00\trejected\t" << address << "\tauthentication failed\n";
          break;
        default:
          out << "2024-03-05T14:07:11+01:00\tdisconnected\t" << address << "\tQuest 3S after 12s\n";
      }
    }
  }
  return folder;
}

void BM_ActiveSessions(benchmark::State& state) {
  const auto& folder = folder_with_lines(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tqr::app::active_sessions(folder));
}

void BM_ReadWholeFile(benchmark::State& state) {
  const auto file = folder_with_lines(state.range(0)) / "access.log";
  for (auto _ : state) benchmark::DoNotOptimize(tqr::app::read_file_bytes(file));
}

}  // namespace

BENCHMARK(BM_ActiveSessions)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeFile)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
