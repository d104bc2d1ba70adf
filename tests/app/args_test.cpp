/*
 * Feeds command lines to parse_args() and checks the options, the exit status and the text on the
 * two output streams. The cases go through run(), which puts the program name in front and
 * collects both streams. There are two outcomes: options are set and the program may go on, or
 * they are absent and it should leave with the status, 0 after help or version text and 2 after a
 * usage error.
 */
#include "app/args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace tqr::app {
namespace {

struct Run {
  ParsedArgs parsed;
  std::string out;
  std::string err;
};

// `args` is a copy, so the caller's list stays as it was. The program name goes in front because
// argv[0] is not an option; without it the first real argument would take that place.
Run run(std::vector<const char*> args) {
  args.insert(args.begin(), "tarvok-quest-remote");
  std::ostringstream out, err;
  // The streams are complete only once parse_args() has returned, so both strings start empty and
  // are filled in afterwards.
  Run r{parse_args(static_cast<int>(args.size()), args.data(), out, err), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(ParseArgs, EndsAtOnceWithTheRightStatus) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* out_contains;
    const char* err_contains;
  };
  // The usage errors cover an unknown option, a stray word, a value given to a plain flag and two
  // options whose value is missing.
  const Case cases[] = {
      {{"--version"}, 0, "0.4.28\n", ""},
      {{"--help"}, 0, "write a zip of logs and versions, then exit", ""},
      {{"-h"}, 0, "show the control window; default startup stays in the system tray", ""},
      {{"--bogus"}, 2, "", "--config-dir"},
      {{"--config-dir"}, 2, "", "--config-dir"},
      {{"positional"}, 2, "", "Tarvok Quest Remote"},
      {{"--headless=yes"}, 2, "", "error"},
      {{"--connect"}, 2, "", "--connect"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const std::string name = c.args.front();
    EXPECT_FALSE(r.parsed.options.has_value()) << name;
    EXPECT_EQ(r.parsed.exit_status, c.status) << name;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << name << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << name << ": " << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("error"), std::string::npos) << name;
    }
  }
  EXPECT_NE(run({"--help"}).out.find("Tarvok Quest Remote"), std::string::npos);
}

TEST(ParseArgs, ReadsEveryFlag) {
  const auto r = run({"--diagnostics", "--headless", "--show", "--self-test", "--verbose"});
  // Stops here when parsing failed, since the next line dereferences the optional.
  ASSERT_TRUE(r.parsed.options);
  const auto& o = *r.parsed.options;
  EXPECT_TRUE(o.diagnostics && o.headless && o.show && o.self_test && o.verbose);
  EXPECT_FALSE(o.config_dir);

  // Shows that these flags are off by default, so the checks above cannot pass merely because they
  // start out true.
  const auto none = run({});
  ASSERT_TRUE(none.parsed.options);
  EXPECT_FALSE(none.parsed.options->headless || none.parsed.options->show ||
               none.parsed.options->verbose);
}

TEST(ParseArgs, ConnectKeepsItsAddressAsGiven) {
  const auto r = run({"--connect", "Desk.example.ts.net:5000", "--verbose"});
  ASSERT_TRUE(r.parsed.options) << r.err;
  EXPECT_EQ(r.parsed.options->connect, "Desk.example.ts.net:5000");
  EXPECT_TRUE(r.parsed.options->verbose);
  // The form with "=" must give the same result as two separate words. Brackets, port and capital
  // letters are kept, so parsing does not split or normalise the address.
  EXPECT_EQ(run({"--connect=[fd7a::1]:45830"}).parsed.options->connect, "[fd7a::1]:45830");
  EXPECT_FALSE(run({}).parsed.options->connect);
}

TEST(ParseArgs, ConfigDirIsMadeAbsoluteWithLinksResolved) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // "sub" does not exist, so only the part of the path up to the link can be resolved; the rest is
  // appended as it stands.
  const auto linked = (dir / "link" / "sub").string();
  const auto r = run({"--config-dir", linked.c_str()});
  ASSERT_TRUE(r.parsed.options && r.parsed.options->config_dir);
  // The temporary folder may itself lie behind a link, so the expected path is resolved as well.
  EXPECT_EQ(*r.parsed.options->config_dir, std::filesystem::canonical(dir / "real") / "sub");

  const auto relative = run({"--config-dir=some/where"});
  ASSERT_TRUE(relative.parsed.options && relative.parsed.options->config_dir);
  // The full path depends on the working directory, so only its being absolute and its last part
  // are checked.
  EXPECT_TRUE(relative.parsed.options->config_dir->is_absolute());
  EXPECT_EQ(relative.parsed.options->config_dir->filename(), "where");
}

TEST(ParseArgs, LastConfigDirWins) {
  test::TempDir dir;
  // `cases` holds bare pointers into these strings, so they must outlive the loop.
  const auto first = (dir / "first").string();
  const auto second = (dir / "second").string();
  const auto first_eq = "--config-dir=" + first;
  const std::vector<std::vector<const char*>> cases = {
      {"--config-dir", first.c_str(), "--config-dir", second.c_str()},
      {first_eq.c_str(), "--headless", "--config-dir", second.c_str()},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    ASSERT_TRUE(r.parsed.options) << r.err;
    EXPECT_EQ(r.parsed.exit_status, 0);
    ASSERT_TRUE(r.parsed.options->config_dir);
    // "second" is never created, and canonical() would fail on a missing path; weakly_canonical()
    // does not.
    EXPECT_EQ(*r.parsed.options->config_dir, std::filesystem::weakly_canonical(dir / "second"));
  }
}

// Every option's line in the help carries a description after the option (and
// its value name), so "--help" explains each one.
TEST(ParseArgs, HelpDescribesEveryOption) {
  const std::string help = run({"--help"}).out;
  // Kept by hand: a new option is checked only once it is added here.
  const char* options[] = {"--help", "--version",   "--diagnostics", "--config-dir", "--headless",
                           "--show", "--self-test", "--verbose",     "--connect"};
  for (const std::string option : options) {
    SCOPED_TRACE(option);
    std::istringstream lines(help);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      // "-h,--help" names two spellings in one word.
      if (first != option && !first.ends_with("," + option)) continue;
      found = true;
      std::vector<std::string> rest;
      for (std::string word; words >> word;) rest.push_back(word);
      // The value name is not part of the description. Left in, "PATH" and a single word would
      // already pass as two words.
      if (!rest.empty() && (rest.front() == "PATH" || rest.front() == "ADDRESS[:PORT]"))
        rest.erase(rest.begin());
      EXPECT_GE(rest.size(), 2u) << "no description: " << line;
    }
    // Fails when no help line starts with the option, a case in which the check inside the loop
    // never runs.
    EXPECT_TRUE(found) << help;
  }
}

}  // namespace
}  // namespace tqr::app
