#!/usr/bin/env bash
# A long fuzzing campaign: every fuzz target (or the ones named) for a given
# time or number of runs each, on an optimised build with the sanitizers.
#
#   fuzz/campaign.sh [--minutes N | --runs N] [--jobs N] [--workers N] [target ...]
#
# --minutes N  how long each target runs (default 10); --runs N instead runs
#              each target for N inputs.
# --jobs N     targets fuzzed at once, and compiler processes of the build;
#              default: the number of processors.
# --workers N  libFuzzer processes per target (default 1), on one shared
#              corpus that each reloads from time to time; --runs is shared
#              out among them and the table adds their executions up. For the
#              slow targets on a machine with processors to spare.
#
# The build goes to build/fuzz-campaign: the fuzz preset's compiler and options
# at -O2 -g (with assertions), -fsanitize=fuzzer,address,undefined. Each
# target's grown corpus is kept outside the repository, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarvok-quest-remote/fuzz-corpus/<target>,
# and grows from one campaign to the next; findings (crash-, leak-, timeout-,
# oom- files) go to .../fuzz-artifacts/<target>. At the end, the repository's
# corpus fuzz/corpus/<target> is merged with the grown one and minimised: the
# handmade seeds (any file not named by its SHA-1) stay, and the inputs found
# by campaigns (named by their SHA-1) are replaced by the smallest set that
# adds the grown corpus' coverage to the seeds'. A table of executions,
# executions per second, coverage (libFuzzer's cov: and ft:) and findings per
# target ends the run; it is kept in .../fuzz-campaign-<time>.txt too.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=10
runs=""
jobs="$(nproc 2>/dev/null || echo 2)"
workers=1
targets=()
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; runs=""; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "Unknown option: $1" >&2; exit 2 ;;
    *) targets+=("${1%.cpp}"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for source in "$root"/fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
for target in "${targets[@]}"; do
  if [[ ! -f "$root/fuzz/$target.cpp" ]]; then
    echo "No fuzz target $target (fuzz/$target.cpp)" >&2
    exit 2
  fi
done

cache="${XDG_CACHE_HOME:-$HOME/.cache}/tarvok-quest-remote"
# The configuration-file targets write each input as a file and save it back,
# each save forced to disk: in a memory file system the flush costs nothing
# (a quarter more runs a second here; more on a slow or busy disk).
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
build="$root/build/fuzz-campaign"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

echo "==== Optimised fuzz build in $build"
# The fuzz preset (clang, libFuzzer, ASan + UBSan) with the optimisation of a
# release build; NDEBUG stays off so that assertions still check.
cmake --preset fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

# The dictionary a target's test uses (fuzz/CMakeLists.txt), if any.
dictionary_of() {
  local dict
  dict="$(sed -n "s/^tqr_fuzz_target($1 .*DICT \([a-z_0-9]*\).*/\1/p" "$root/fuzz/CMakeLists.txt")"
  if [[ -n "$dict" && -f "$root/fuzz/dict/$dict.dict" ]]; then echo "$root/fuzz/dict/$dict.dict"; fi
}

# Seconds one input may take before it counts as a hang. A campaign often runs
# at a low priority beside other work: at 10 s, an input that waited that long
# for a processor (0.2 s of its own) was reported as a hang.
timeout=60

is_campaign_input() { [[ "$(basename "$1")" =~ ^[0-9a-f]{40}$ ]]; }

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
report="$cache/fuzz-campaign-$stamp.txt"
mkdir -p "$cache"
began="$(mktemp)"  # findings newer than this are this campaign's
rows="$(mktemp -d)"  # one line of the table per target, written by its run
trap 'rm -rf "$began" "$rows"' EXIT

# One target's run and merge; its line of the table goes to $rows/<target>.
campaign_target() {
  local target="$1"
  local binary="$build/fuzz/$target"
  local grown="$cache/fuzz-corpus/$target"
  local artifacts="$cache/fuzz-artifacts/$target"
  local seeds="$root/fuzz/corpus/$target"
  local log="$cache/fuzz-logs/$target-$stamp.log"
  mkdir -p "$grown" "$artifacts" "$seeds" "$(dirname "$log")"
  local dict=()
  if [[ -n "$(dictionary_of "$target")" ]]; then dict=(-dict="$(dictionary_of "$target")"); fi
  local limit=(-max_total_time=$((minutes * 60)))
  [[ -n "$runs" ]] && limit=(-runs=$(((runs + workers - 1) / workers)))
  local findings_before
  findings_before="$(find "$artifacts" -type f | wc -l)"

  local amount="$minutes min"
  [[ -n "$runs" ]] && amount="$runs runs"
  ((workers > 1)) && amount="$amount, $workers processes"
  echo "==== $target: $amount"
  local started=$SECONDS
  # One process per worker: libFuzzer's fork mode restarts its children every
  # few seconds at first, each loading part of the corpus and merging back, which
  # cost up to half the runs here. A finding ends that process's run (its input
  # is kept); the merge below still takes what the run found before it.
  local status=0 worker pids=()
  for ((worker = 1; worker <= workers; worker++)); do
    (cd "$cache/fuzz-logs" && exec "$binary" "${limit[@]}" -timeout="$timeout" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$grown" "$seeds") \
      >"$log.$worker" 2>&1 &
    pids+=($!)
  done
  for worker in "${pids[@]}"; do wait "$worker" || status=$?; done
  local elapsed=$((SECONDS - started))
  # Each process's last totals: "#<runs> ... cov: <n> ft: <n> corp: ... exec/s: <n> ..."
  local totals executions=0 cov=0 ft=0 count file_cov file_ft
  for ((worker = 1; worker <= workers; worker++)); do
    totals="$(grep -E '^#[0-9]+[[:space:]].* cov: ' "$log.$worker" | tail -n 1 || true)"
    count="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log.$worker" | tail -n 1)"
    [[ -z "$count" ]] && count="$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$totals")"
    file_cov="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$totals")"
    file_ft="$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$totals")"
    executions=$((executions + ${count:-0}))
    ((${file_cov:-0} > cov)) && cov=$file_cov
    ((${file_ft:-0} > ft)) && ft=$file_ft
    cat "$log.$worker" >>"$log"
    rm -f "$log.$worker"
  done
  local per_second=$((executions / (elapsed > 0 ? elapsed : 1)))
  local findings=$(($(find "$artifacts" -type f | wc -l) - findings_before))
  if ((status != 0 && findings == 0)); then
    echo "$target: libFuzzer exited with $status; see $log" >&2
    tail -n 20 "$log" >&2
  fi

  # Merge: the handmade seeds, then what adds coverage to them from the
  # campaign inputs kept so far, then from the grown corpus (in two steps, so
  # that an input kept before is not swapped for an equal new one).
  local merged previous added=0 file
  merged="$(mktemp -d)"
  previous="$(mktemp -d)"
  for file in "$seeds"/*; do
    [[ -f "$file" ]] || continue
    if is_campaign_input "$file"; then mv "$file" "$previous/"; else cp "$file" "$merged/"; fi
  done
  local seed_count
  seed_count="$(find "$merged" -type f | wc -l)"
  if "$binary" -merge=1 -timeout="$timeout" -rss_limit_mb=2048 "$merged" "$previous" >"$log.merge" 2>&1 &&
    "$binary" -merge=1 -timeout="$timeout" -rss_limit_mb=2048 "$merged" "$grown" >>"$log.merge" 2>&1; then
    for file in "$merged"/*; do
      if is_campaign_input "$file"; then
        cp "$file" "$seeds/"
        added=$((added + 1))
      fi
    done
  else
    echo "$target: merge failed (see $log.merge); the campaign inputs kept before stay" >&2
    cp "$previous"/* "$seeds/" 2>/dev/null || true
    added="$(find "$previous" -type f | wc -l)"
  fi
  rm -rf "$merged" "$previous"
  printf '%-26s %12s %9s %7s %8s %8s %7s %6s\n' "$target" "$executions" "$per_second" \
    "$cov" "$ft" "$findings" "$seed_count" "$added" >"$rows/$target"
  echo "==== $target done: $executions runs in ${elapsed} s"
}

# `jobs` targets at once, each on a processor of its own.
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  campaign_target "$target" &
done
wait

{
  printf '%-26s %12s %9s %7s %8s %8s %7s %6s\n' target executions exec/s cov ft findings seeds found
  for target in "${targets[@]}"; do cat "$rows/$target" 2>/dev/null || echo "$target: no result"; done
  echo "cov/ft: libFuzzer's coverage and feature counts at the end of the run; seeds: handmade"
  echo "inputs in fuzz/corpus/<target>; found: the minimised campaign inputs kept there now."
  echo "Findings: $cache/fuzz-artifacts/<target>; logs: $cache/fuzz-logs."
} | tee "$report"
if find "$cache/fuzz-artifacts" -type f -newer "$began" | grep -q .; then
  echo "Findings of this campaign (reproduce: build/fuzz-campaign/fuzz/<target> <file>):"
  find "$cache/fuzz-artifacts" -type f -newer "$began"
fi
