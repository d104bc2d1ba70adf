#include "viewer/outgoing_files.h"

#include <algorithm>

namespace tqr::viewer {

bool OutgoingFiles::add(std::filesystem::path path, std::string name) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= OUTGOING_FILES_CAPACITY) return false;
  entries_.push_back(Entry{next_key_++, std::move(path), std::move(name), false});
  return true;
}

std::optional<OutgoingFiles::Entry> OutgoingFiles::front() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.front();
}

bool OutgoingFiles::mark_started(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.key != key) continue;
    const bool before = entry.started;
    entry.started = true;
    return before;
  }
  return false;
}

void OutgoingFiles::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [key](const Entry& entry) { return entry.key == key; });
}

void OutgoingFiles::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t OutgoingFiles::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tqr::viewer
