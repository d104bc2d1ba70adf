#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics.h"
#include "app/self_test.h"

namespace tqr::host {

// How the host answers a pairing-mode proof (protocol::answer_client_proof is
// the one authenticate() uses): the server proof, or nothing for a wrong proof.
using ProofAnswer = std::function<std::optional<std::string>(
    const app::HostConfig& config, std::string_view nonce, std::string_view client_proof)>;

// The self-test's proof check, without a host or any service: a client proof
// made here with OpenSSL's HMAC directly from the configured key must be
// answered by `answer` with the server proof made the same way, and a proof one
// digit off must be refused. Throws std::runtime_error saying what differs.
void check_pairing_answer(const app::HostConfig& config, std::string_view nonce,
                          const ProofAnswer& answer);

// The real pieces behind --diagnostics and --self-test: FFmpeg and its encoder
// as the H.264 stream finds them, Tailscale, the host's proofs, the screen
// capture and the JPEG decoder.
app::DiagnosticsTools diagnostics_tools();
app::SelfTestTools self_test_tools();

}  // namespace tqr::host
