#include <windows.h>
// wincrypt.h and dpapi.h need windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <limits>
#include <system_error>

#include "platform/protection.h"

namespace tqr::platform {

namespace {

// The description DPAPI stores inside every blob: the application's name.
constexpr const wchar_t* DESCRIPTION = L"Tarvok Quest Remote";

[[noreturn]] void fail(const char* call) {
  const DWORD error = ::GetLastError();
  throw std::system_error(static_cast<int>(error), std::system_category(), call);
}

// Releases the buffer DPAPI allocated for its output.
class LocalBuffer {
 public:
  explicit LocalBuffer(BYTE* data) : data_(data) {}
  ~LocalBuffer() {
    if (data_) ::LocalFree(data_);
  }
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;

 private:
  BYTE* data_;
};

DATA_BLOB input_blob(std::span<const unsigned char> data) {
  if (data.size() > std::numeric_limits<DWORD>::max()) {
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "data too large");
  }
  static BYTE empty = 0;
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(data.size());
  blob.pbData = data.empty() ? &empty : const_cast<BYTE*>(data.data());
  return blob;
}

std::vector<unsigned char> take_output(const DATA_BLOB& out) {
  LocalBuffer owner(out.pbData);
  return std::vector<unsigned char>(out.pbData, out.pbData + out.cbData);
}

}  // namespace

std::vector<unsigned char> protect_bytes(std::span<const unsigned char> plain) {
  DATA_BLOB in = input_blob(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, DESCRIPTION, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    fail("CryptProtectData");
  }
  return take_output(out);
}

std::vector<unsigned char> unprotect_bytes(std::span<const unsigned char> blob) {
  DATA_BLOB in = input_blob(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    fail("CryptUnprotectData");
  }
  return take_output(out);
}

}  // namespace tqr::platform
