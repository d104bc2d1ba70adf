// A pairing-key brute force at full rate against the real program running
// headless on an Xvfb display of its own:
//   - the first authentication after the host starts listening (one good
//     client, before any attack);
//   - then, for the given time, attacker threads from 127.0.0.1 trying wrong
//     proofs as fast as the host answers, while a good client from 127.0.0.2
//     authenticates once a second;
//   - printed: the good client's authentication times (median, maximum,
//     failures), the attacker's attempts and how they were answered, the host's
//     resident memory before and after, its CPU over the attack, its X clients
//     before and after, and whether it is still alive.
// Usage: brute_force_measure <path to tarvok-quest-remote> [seconds] [attackers]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "headless_host.h"
#include "support/test_client.h"
#include "support/x11/xvfb.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Connects from `from` and authenticates with the right key; the time it took
// in milliseconds, or a negative number when the host did not let it in.
double good_authentication(std::uint16_t port, const std::string& key, const std::string& from) {
  const auto start = Clock::now();
  try {
    tqr::test::TestClient client("127.0.0.1", port, 10s, from);
    tqr::test::AuthOptions options;
    options.pairing_key = key;
    options.device = "Owner's headset";
    if (client.authenticate(options).value("type", "") != "auth_ok") return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return ms_since(start);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tarvok-quest-remote> [seconds] [attackers]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int attackers = argc > 3 ? std::atoi(argv[3]) : 5;
  ::signal(SIGPIPE, SIG_IGN);

  tqr::test::XvfbDisplay display(1280, 720);
  const auto started = Clock::now();
  tqr::bench::HeadlessHost host(argv[1]);
  const double listening_ms = ms_since(started);
  const double first_ms = good_authentication(host.port(), host.key(), "127.0.0.1");
  const double second_ms = good_authentication(host.port(), host.key(), "127.0.0.1");
  std::printf("host listening %.0f ms after start; first authentication %.1f ms, second %.1f ms\n",
              listening_ms, first_ms, second_ms);

  const long rss_before = tqr::bench::rss_kib(host.pid());
  const int x_before = display.open_descriptors();
  const double cpu_before = tqr::bench::cpu_seconds(host.pid());
  std::atomic<bool> attacking{true};
  std::mutex mutex;
  std::map<std::string, long> answers;  // how the attacker's attempts ended
  std::vector<std::thread> threads;
  const auto attack_start = Clock::now();
  for (int i = 0; i < attackers; ++i) {
    threads.emplace_back([&] {
      std::map<std::string, long> mine;
      while (attacking) {
        std::string answer;
        try {
          tqr::test::TestClient client("127.0.0.1", host.port(), 5s, "127.0.0.1");
          tqr::test::AuthOptions options;
          options.proof_override = std::string(64, '0');
          const auto reply = client.authenticate(options);
          answer = reply.value("type", "?") + " " + reply.value("code", "");
        } catch (const std::exception&) {
          answer = "connection failed";
        }
        ++mine[answer];
      }
      std::lock_guard lock(mutex);
      for (const auto& [answer, count] : mine) answers[answer] += count;
    });
  }
  std::vector<double> good;
  int good_failed = 0;
  while (Clock::now() - attack_start < std::chrono::seconds(seconds)) {
    const auto round = Clock::now();
    const double took = good_authentication(host.port(), host.key(), "127.0.0.2");
    if (took < 0) {
      ++good_failed;
    } else {
      good.push_back(took);
    }
    std::this_thread::sleep_until(round + 1s);
  }
  attacking = false;
  for (auto& thread : threads) thread.join();
  const double attack_seconds = ms_since(attack_start) / 1000.0;
  const double cpu = tqr::bench::cpu_seconds(host.pid()) - cpu_before;
  std::this_thread::sleep_for(2s);  // connections still closing
  const long rss_after = tqr::bench::rss_kib(host.pid());
  const int x_after = display.open_descriptors();
  const bool alive = ::kill(host.pid(), 0) == 0;
  const double final_ms = good_authentication(host.port(), host.key(), "127.0.0.2");

  long attempts = 0;
  for (const auto& [answer, count] : answers) attempts += count;
  std::printf("attack: %d threads for %.1f s, %ld attempts (%.0f a second)\n", attackers,
              attack_seconds, attempts, static_cast<double>(attempts) / attack_seconds);
  for (const auto& [answer, count] : answers) std::printf("  %-40s %ld\n", answer.c_str(), count);
  std::printf(
      "good client from 127.0.0.2: %zu authenticated, %d failed; median %.1f ms, max %.1f ms\n",
      good.size(), good_failed, percentile(good, 0.5), percentile(good, 1.0));
  std::printf("host CPU during the attack: %.2f s = %.3f of a core\n", cpu, cpu / attack_seconds);
  std::printf("host resident memory: %.1f MiB before, %.1f MiB after\n", rss_before / 1024.0,
              rss_after / 1024.0);
  std::printf("X server descriptors (its clients): %d before, %d after\n", x_before, x_after);
  std::printf("host alive after the attack: %s; a last good authentication: %s\n",
              alive ? "yes" : "NO", final_ms >= 0 ? "ok" : "FAILED");
  return alive && final_ms >= 0 && good_failed == 0 ? 0 : 1;
}
