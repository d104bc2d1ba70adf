/*
 * Keeps the client list and reports its new size after each change, and signals the end of each
 * piece of open work.
 */
#include "host/client_registry.h"

namespace tqr::host {

void ClientRegistry::add(std::shared_ptr<ClientRecord> record) {
  clients_.push_back(std::move(record));
  if (clients_changed_) clients_changed_(clients_.size());
}

void ClientRegistry::remove(const std::shared_ptr<ClientRecord>& record) {
  clients_.remove(record);
  if (clients_changed_) clients_changed_(clients_.size());
}

std::vector<std::shared_ptr<ClientRecord>> ClientRegistry::snapshot() const {
  // The copies share ownership, so a caller can suspend while clients come and go.
  return {clients_.begin(), clients_.end()};
}

void ClientRegistry::work_finished() {
  // Lowered first, so the callback sees 0 once the last work ends.
  --open_work_;
  if (on_work_finished) on_work_finished();
}

}  // namespace tqr::host
