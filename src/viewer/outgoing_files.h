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
// sent again from its start. A file sent whole stays until the host says it
// saved it (MSG_FILE_STATUS "complete" with its transfer id): a host that dies
// after the last chunk, or cannot save the file, has not got it, and the next
// run sends it again. Only stop() discards them.
// Thread rule: any threads, one lock.
namespace tqr::viewer {

inline constexpr std::size_t OUTGOING_FILES_CAPACITY = 256;
// How many runs may begin sending one file. A host that cannot take it (its
// disk is full) ends every connection it is sent on; after this many the file
// is given up, named in the status, and the connection is left in peace.
inline constexpr unsigned OUTGOING_FILE_TRIES = 3;

class OutgoingFiles {
 public:
  struct Entry {
    std::uint64_t key = 0;  // this list's own number for the entry
    std::filesystem::path path;
    std::string name;      // as the status shows it
    bool started = false;  // a run began sending it and did not finish
    unsigned tries = 0;    // runs that began sending it
    // Sent whole under this transfer id, waiting for the host's word; empty
    // while it is still to be sent.
    std::string transfer_id;
  };

  // False when the list is full.
  bool add(std::filesystem::path path, std::string name);
  // The oldest entry still to be sent (not one waiting for the host's word),
  // still in the list.
  std::optional<Entry> front() const;
  // The entry is being sent by a run (one more try); returns whether it was
  // already.
  bool mark_started(std::uint64_t key);
  // Given up: out of the list.
  void remove(std::uint64_t key);
  // Every byte and MSG_FILE_COMPLETE went out under `transfer_id`.
  void sent_whole(std::uint64_t key, std::string transfer_id);
  // The host saved the file sent under `transfer_id`: out of the list.
  // Returns whether such a file was waiting.
  bool saved(const std::string& transfer_id);
  // A new run: files whose host never said it saved them are to be sent again.
  void send_unconfirmed_again();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_key_ = 1;
};

}  // namespace tqr::viewer
