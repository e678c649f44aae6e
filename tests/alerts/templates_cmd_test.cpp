// The operator's commands through cmd.exe, the system command interpreter on Windows: a
// description built to start commands of its own there (command separators, pipes,
// redirections, a quote that ends the template's quoting, a variable to expand, an escape that
// would take the template's own next character) starts nothing and arrives as written, whether
// the template leaves [d] bare or puts it in double quotes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alerts/templates.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_text;
using test_support::ScratchDir;

bool wait_for(const fs::path& file) {
  return eventually([&] { return fs::exists(file); });
}

// The file's text without the blanks and the line end after it.
std::string line_in(const std::string& file) {
  std::string text = read_text(file);
  text.erase(text.find_last_not_of(" \r\n") + 1);
  return text;
}

class CmdCommandTest : public ::testing::Test {
 protected:
  // `name` in the scratch directory, as cmd.exe is given it.
  std::string at(const std::string& name) const { return (scratch_.path() / name).string(); }

  ScratchDir scratch_{"halvane-cmd"};
};

TEST_F(CmdCommandTest, HostileDescriptionStartsNothing) {
  const std::string hostile = "x&type nul > " + at("p1") + "|type nul > " + at("p2") +
                              "\"&type nul > " + at("p3") + "&\"\r\ntype nul > " + at("p4") +
                              " <nul >" + at("p5") + " (type nul > " + at("p6") + ")" +
                              " %ComSpec% ^";
  const std::vector<std::string> templates = {
      "echo [d]> " + at("out0") + " & type nul > " + at("done0"),
      "echo \"[d]\"> " + at("out1") + " & type nul > " + at("done1"),
  };
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const std::string command = fill_command(templates[i], {hostile, "", "", "", "T"});
    ASSERT_NO_THROW(start_command(system_launcher(), command));
    ASSERT_TRUE(wait_for(scratch_.path() / ("done" + std::to_string(i)))) << command;
  }
  for (const char* pwned : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    EXPECT_FALSE(fs::exists(scratch_.path() / pwned)) << pwned;
  }
  // Bare or quoted, the value arrives whole, as its made-safe text (echo keeps the quotes; Wine's
  // echo leaves a blank before the line end, Windows' does not).
  EXPECT_EQ(line_in(at("out0")), shell_safe_value(hostile));
  EXPECT_EQ(line_in(at("out1")), "\"" + shell_safe_value(hostile) + "\"");
}

// The same kind of value filled as a body (unprotected) does run, so the test above is live.
TEST_F(CmdCommandTest, UnprotectedFillingWouldRunIt) {
  const std::string tmpl = "echo [d]> " + at("out") + " & type nul > " + at("done");
  start_command(system_launcher(),
                fill_body(tmpl, {"x&type nul > " + at("pwned") + "&echo", "", "", "", ""}));
  ASSERT_TRUE(wait_for(scratch_.path() / "done"));
  EXPECT_TRUE(fs::exists(scratch_.path() / "pwned"));
}

}  // namespace
}  // namespace halvane
