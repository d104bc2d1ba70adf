#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "viewer/disconnect_report.h"
#include "viewer/event_queue.h"

// The one writer of a connection run once authentication is over: input,
// clipboard items, pings, keepalives and the session's files. A file never
// holds the rest back: between its steps (hashing, each chunk) everything else
// queued goes first, and a chunk goes out only while less than 1 MiB of the
// file waits unsent in the system.
namespace tqr::viewer {

class OutgoingFiles;
class RunFlag;
class TlsConnection;

struct SenderContext {
  TlsConnection& connection;
  EventQueue& items;     // this run's
  OutgoingFiles& files;  // the session's; outlive the run
  RunFlag& stop;         // this run's
  std::function<void(const std::string&)> progress;
  // How long the sender sleeps when there is nothing to do, and how long a
  // write (or the wait for room for the next chunk) may take.
  std::chrono::milliseconds idle_wait{100};
  std::chrono::milliseconds write_limit{20000};
  // Whether the sender's failure is the run's first: a write that fails only
  // because the receive loop has already met the end is not the run's cause.
  std::function<bool()> first_failure;
};

class Sender {
 public:
  explicit Sender(SenderContext context) : c_(std::move(context)) {}

  // Until the run's stop flag. A failure ends the run: it is kept (failure()),
  // the flag raised and the connection shut down, so the receive loop ends too.
  void run();

  // Why the sender ended the run, if it did; read once its thread has ended.
  const std::optional<FailureInfo>& failure() const { return failure_; }

 private:
  bool stopped() const;
  void write_item(const OutgoingItem& item);
  void write_waiting_items();
  void wait_for_room();
  void send_next_file();

  SenderContext c_;
  std::optional<FailureInfo> failure_;
};

}  // namespace tqr::viewer
