#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The report of why the last connection run ended, which the next run's auth
// line carries as "previous_disconnect". Pure: the run gathers the facts.
namespace tqr::viewer {

inline constexpr std::size_t REPORT_DETAIL_CHARS = 240;

enum class Phase { connect, handshake, stream };
const char* phase_name(Phase phase);

// Kind name ("TimeoutError", "SSLError", "ProtocolError", ...), message and
// system error number of a failure.
struct FailureInfo {
  std::string kind;
  std::string message;
  std::optional<int> code;
};
FailureInfo describe_failure(std::exception_ptr error);

struct RunEnd {
  FailureInfo failure;
  Phase phase = Phase::connect;
  double streamed_seconds = 0;                // 0 unless the run reached the stream
  std::optional<double> idle_seconds;         // since the last message header, if any came
  std::uint64_t received = 0;                 // message headers read
  bool net_changed = false;                   // this computer's addresses changed meanwhile
  std::optional<std::string> sender_failure;  // the kind, when the sender failed first
  bool stopped_locally = false;               // stop() or a closing window, nothing else
};

// {"reason", "detail", "seconds", "phase", "code", "idle", "rx",
//  "net_changed", "sender", "stopped_locally"}, detail cut to 240 characters
// and idle to hundredths.
nlohmann::ordered_json disconnect_report(const RunEnd& end);

// The short report of a run whose H.264 decoder failed: reason, detail, seconds.
nlohmann::ordered_json decoder_failure_report(const std::string& detail, double seconds);

}  // namespace tqr::viewer
