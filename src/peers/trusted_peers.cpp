#include "peers/trusted_peers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "app/json_file.h"
#include "app/log.h"
#include "app/text.h"
#include "peers/json_fields.h"

namespace tqr::peers {

using detail::Json;

namespace {

constexpr const char* TRUSTED_PEERS_FILE_NAME = "trusted-tailscale-peers.json";

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock(micros - day);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count());
  if (clock.subseconds().count() != 0) text += fmt::format(".{:06}", clock.subseconds().count());
  return text + "+00:00";
}

TrustedPeerStore::TrustedPeerStore(std::filesystem::path root)
    : path_(std::move(root) / TRUSTED_PEERS_FILE_NAME) {
  load();
}

void TrustedPeerStore::load() {
  peers_ = Json::object();
  read_in_part_ = !detail::read_registry(
      path_, "peers", "a peer record", "trusted peer registry", [this](const Json& entry) {
        const std::string stable_id = detail::text_field(entry, "stable_id");
        if (!stable_id.empty())
          peers_[stable_id] = entry;  // a repeated ID keeps the first one's place
      });
}

void TrustedPeerStore::remember(const IdentityRecord& identity) {
  if (identity.stable_id.empty()) throw std::invalid_argument("A trusted peer needs a stable ID");
  const std::string now = utc_timestamp(std::chrono::system_clock::now());

  Json first_seen = now;
  if (const auto known = peers_.find(identity.stable_id); known != peers_.end()) {
    const auto stored = known->find("first_seen");
    if (stored != known->end() && !stored->is_null() && *stored != "") first_seen = *stored;
  }
  Json record = Json::object();
  record["stable_id"] = identity.stable_id;
  record["user_id"] = identity.user_id;
  record["login_name"] = identity.login_name;
  record["display_name"] = identity.display_name;
  record["hostname"] = identity.hostname;
  record["dns_name"] = identity.dns_name;
  record["last_ip"] = identity.ip;
  record["first_seen"] = std::move(first_seen);
  record["last_seen"] = now;
  peers_[identity.stable_id] = std::move(record);

  Json document = Json::object();
  document["version"] = 1;
  document["peers"] = Json::array();
  for (const auto& peer : peers_) document["peers"].push_back(peer);
  if (read_in_part_) {
    detail::set_aside_damaged(path_);
    read_in_part_ = false;
  }
  app::atomic_json_write(path_, document);
}

}  // namespace tqr::peers
