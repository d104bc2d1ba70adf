#include <cstdlib>
#include <string>

#include "platform/environment.h"

#ifdef _WIN32
#include "platform/win32/wide_text.h"
#endif

namespace tqr::platform {

// One implementation for every system (the "none" build included): the C
// runtime's call is the one that keeps getenv and the system's view in step.
void set_environment_variable(std::string_view name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _wputenv_s updates the C runtime's narrow and wide copies and the process
  // block that GetEnvironmentVariableW reads; an empty value removes the name.
  ::_wputenv_s(win32::widen(name).c_str(), value ? win32::widen(*value).c_str() : L"");
#else
  const std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
#endif
}

}  // namespace tqr::platform
