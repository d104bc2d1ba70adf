#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tqr::test {

// Gives the test its own per-user protection key: on Linux the key lives under
// XDG_DATA_HOME, which this points at a fresh folder for the life of the
// object, so tests never create or use the real user's key. Two objects stand
// for two different user accounts.
class IsolatedUserKey {
 public:
  IsolatedUserKey() : dir_("tqr-user-key"), env_("XDG_DATA_HOME", dir_.path().string().c_str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace tqr::test
