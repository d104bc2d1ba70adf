#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "host/client_record.h"

namespace tqr::host {

// The clients the host has authenticated, in authentication order, and the
// count of everything that may still write to a connection: every open
// connection, authenticated or not, and every sender that runs outside a
// connection's tasks (a file going out, a device request), so that the host
// can stop only once all of them have finished. Loop thread only.
class ClientRegistry {
 public:
  // `clients_changed` gets the number of clients after every add and remove.
  explicit ClientRegistry(std::function<void(std::size_t)> clients_changed = {})
      : clients_changed_(std::move(clients_changed)) {}

  void add(std::shared_ptr<ClientRecord> record);
  void remove(const std::shared_ptr<ClientRecord>& record);
  std::vector<std::shared_ptr<ClientRecord>> snapshot() const;
  std::size_t size() const { return clients_.size(); }

  void work_started() { ++open_work_; }
  void work_finished();
  std::size_t open_work() const { return open_work_; }
  // Runs after every work_finished (the host's drain check and memory release).
  std::function<void()> on_work_finished;

  // Counts as open work for as long as it lives.
  class WorkScope {
   public:
    explicit WorkScope(ClientRegistry& registry) : registry_(registry) { registry_.work_started(); }
    ~WorkScope() { registry_.work_finished(); }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

   private:
    ClientRegistry& registry_;
  };

 private:
  std::function<void(std::size_t)> clients_changed_;
  std::list<std::shared_ptr<ClientRecord>> clients_;
  std::size_t open_work_ = 0;
};

}  // namespace tqr::host
