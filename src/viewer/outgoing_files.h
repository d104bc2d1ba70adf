#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// The files a window handed to the session and the host has not yet received
// whole. They outlive connection runs: a file chosen while the session waits
// between runs goes with the next one, and one cut off when its run ended is
// sent again from its start. Only stop() discards them.
// Thread rule: any threads, one lock.
namespace tqr::viewer {

inline constexpr std::size_t OUTGOING_FILES_CAPACITY = 256;

class OutgoingFiles {
 public:
  struct Entry {
    std::uint64_t key = 0;  // this list's own number for the entry
    std::filesystem::path path;
    std::string name;      // as the status shows it
    bool started = false;  // a run began sending it and did not finish
  };

  // False when the list is full.
  bool add(std::filesystem::path path, std::string name);
  // The oldest entry, still in the list.
  std::optional<Entry> front() const;
  // The entry is being sent by a run; returns whether it was already.
  bool mark_started(std::uint64_t key);
  // Delivered or given up: out of the list.
  void remove(std::uint64_t key);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_key_ = 1;
};

}  // namespace tqr::viewer
