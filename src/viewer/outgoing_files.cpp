/*
 * Keeps the files on their way to the host, telling their state by the transfer id: empty while
 * still to be sent, set while awaiting confirmation. An entry passes through add(), front(),
 * mark_started(), sent_whole() and saved(), and send_unconfirmed_again() puts it back to be sent.
 */
#include "viewer/outgoing_files.h"

#include <algorithm>

namespace tqr::viewer {

bool OutgoingFiles::add(std::filesystem::path path, std::string name) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= OUTGOING_FILES_CAPACITY) return false;
  entries_.push_back(Entry{next_key_++, std::move(path), std::move(name), false, 0, {}});
  return true;
}

std::optional<OutgoingFiles::Entry> OutgoingFiles::front() const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    // A copy, so the caller can use it without the lock and names the entry by its key afterwards.
    if (entry.transfer_id.empty()) return entry;
  }
  return std::nullopt;
}

bool OutgoingFiles::mark_started(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.key != key) continue;
    const bool before = entry.started;
    entry.started = true;
    ++entry.tries;
    return before;
  }
  return false;
}

void OutgoingFiles::remove(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [key](const Entry& entry) { return entry.key == key; });
}

void OutgoingFiles::sent_whole(std::uint64_t key, std::string transfer_id) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.key == key) entry.transfer_id = std::move(transfer_id);
  }
}

bool OutgoingFiles::saved(const std::string& transfer_id) {
  // An empty id would match, and erase, every file still to be sent.
  if (transfer_id.empty()) return false;
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&transfer_id](const Entry& entry) {
           return entry.transfer_id == transfer_id;
         }) > 0;
}

void OutgoingFiles::send_unconfirmed_again() {
  std::lock_guard lock(mutex_);
  // The count of tries stays, so sending again still uses up the allowance.
  for (auto& entry : entries_) entry.transfer_id.clear();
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
