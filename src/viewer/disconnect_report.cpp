/*
 * Turns the end of a run into the JSON record that the next auth line can carry as
 * previous_disconnect. describe_failure() reduces an exception to kind, message and optional code;
 * disconnect_report() adds what the run measured. A decoder failure gets a shorter record.
 */
#include "viewer/disconnect_report.h"

#include <cmath>
#include <system_error>

#include "app/text.h"
#include "protocol/file_transfer.h"
#include "protocol/handshake.h"
#include "protocol/input_event.h"
#include "protocol/message_error.h"
#include "viewer/session_errors.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::connect:
      return "connect";
    case Phase::handshake:
      return "handshake";
    case Phase::stream:
      return "stream";
  }
  return "connect";
}

// Rethrows to sort by type. Handlers are tried from top to bottom, so std::exception must stay
// below the specific ones or their kinds would be lost. `error` must not be null.
FailureInfo describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionError& e) {
    return {e.kind(), e.what(), e.code()};
  } catch (const std::system_error& e) {
    return {"OSError", e.what(), e.code().value()};
  } catch (const protocol::MessageError& e) {
    return {"ProtocolError", e.what(), std::nullopt};
  } catch (const protocol::FileTransferError& e) {
    return {"FileTransferError", e.what(), std::nullopt};
  } catch (const protocol::HandshakeError& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const protocol::InputError& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const nlohmann::json::exception& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const std::exception& e) {
    return {"Error", e.what(), std::nullopt};
  } catch (...) {
    return {"Error", "unknown failure", std::nullopt};
  }
}

Json disconnect_report(const RunEnd& end) {
  Json report;
  report["reason"] = end.failure.kind;
  report["detail"] = app::cut_code_points(end.failure.message, REPORT_DETAIL_CHARS);
  // Only time in the stream counts; a run that failed earlier reports 0.
  report["seconds"] = end.phase == Phase::stream ? end.streamed_seconds : 0.0;
  report["phase"] = phase_name(end.phase);
  report["code"] = end.failure.code ? Json(*end.failure.code) : Json(nullptr);
  // Rounded to hundredths: 3.14159 becomes 314.159, then 314, then 3.14. Null means that no header
  // time was known.
  report["idle"] =
      end.idle_seconds ? Json(std::round(*end.idle_seconds * 100.0) / 100.0) : Json(nullptr);
  report["rx"] = end.received;
  report["net_changed"] = end.net_changed;
  report["sender"] = end.sender_failure ? Json(*end.sender_failure) : Json(nullptr);
  report["stopped_locally"] = end.stopped_locally;
  return report;
}

// Has no phase, code or idle time, and leaves the seconds unrounded.
Json decoder_failure_report(const std::string& detail, double seconds) {
  return Json{{"reason", "H264DecodeError"},
              {"detail", app::cut_code_points(detail, REPORT_DETAIL_CHARS)},
              {"seconds", seconds}};
}

}  // namespace tqr::viewer
