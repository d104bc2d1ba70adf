#pragma once

// The environment rules of the Linux and "none" folder implementations, shared
// by both of their tests so the two cannot drift apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/test_env.h"

namespace tqr::test {

inline void check_env_folder_rules() {
  PlatformTempDir temp;
  const auto home = temp.path() / "home";
  const std::string xdg = (temp.path() / "xdg").string();
  const std::string local = (temp.path() / "local").string();
  EnvOverride home_env("HOME", home.string());

  struct Case {
    const char* name;
    std::optional<std::string> localappdata;
    std::optional<std::string> xdg_data_home;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA wins", local, xdg, local},
      {"XDG_DATA_HOME next", std::nullopt, xdg, xdg},
      {"empty LOCALAPPDATA counts as unset", std::string(), xdg, xdg},
      {"neither: ~/.local/share", std::nullopt, std::nullopt, home / ".local" / "share"},
      {"empty XDG_DATA_HOME counts as unset", std::nullopt, std::string(),
       home / ".local" / "share"},
      {"relative XDG_DATA_HOME is ignored", std::nullopt, std::string("relative/data"),
       home / ".local" / "share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride a("LOCALAPPDATA", c.localappdata);
    EnvOverride b("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(platform::local_app_data_dir(), c.expected);
  }

  EXPECT_EQ(platform::home_dir(), home);
  EXPECT_EQ(platform::downloads_dir(), home / "Downloads");
  {
    EnvOverride data("ProgramData", (temp.path() / "pd").string());
    EXPECT_EQ(platform::program_data_dir(), temp.path() / "pd");
  }
  {
    EnvOverride data("ProgramData", std::nullopt);
    EXPECT_EQ(platform::program_data_dir(), std::filesystem::path("/var/lib"));
  }
}

}  // namespace tqr::test
