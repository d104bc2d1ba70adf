#pragma once

#include <nlohmann/json.hpp>

#include "desktop/input.h"
#include "protocol/input_event.h"

// Input events written as the JSON a client sends, converted by the protocol
// reader as the receive loop converts them.
namespace tqr::test {

inline protocol::InputEvent event_of(const nlohmann::json& e) {
  return protocol::input_event_from(nlohmann::ordered_json(e));
}

inline void inject(desktop::InputDispatcher& input, const nlohmann::json& e) {
  input.inject(event_of(e));
}

}  // namespace tqr::test
