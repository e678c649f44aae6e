// The operator's commands through /bin/sh: a description built to start commands of its own
// starts nothing, whether the template leaves [d] bare or quotes it.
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

// Waits, for a bounded time, until `file` appears.
bool wait_for(const fs::path& file) {
  return eventually([&] { return fs::exists(file); });
}

class ShellCommandTest : public ::testing::Test {
 protected:
  ScratchDir scratch_{"halvane-cmd"};
  const fs::path dir = scratch_.path();
};

// A description from a tone file or the responder service, built to run commands whether the
// template leaves [d] bare or puts it in double or single quotes.
TEST_F(ShellCommandTest, HostileDescriptionStartsNothing) {
  const std::string d = dir.string();
  const std::string hostile = "x`touch " + d + "/p1`'\"$(touch " + d + "/p2);touch " + d +
                              "/p3\ntouch " + d + "/p4&touch " + d + "/p5|touch " + d + "/p6 \\";
  const std::vector<std::string> templates = {
      "printf '%s\\n' [d] > " + d + "/out0; touch " + d + "/done0",
      "printf '%s\\n' \"[d]\" > " + d + "/out1; touch " + d + "/done1",
      "printf '%s\\n' '[d]' > " + d + "/out2; touch " + d + "/done2",
  };
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const std::string command = fill_command(templates[i], {hostile, "", "", "", "T"});
    ASSERT_NO_THROW(start_command(system_launcher(), command));
    ASSERT_TRUE(wait_for(dir / ("done" + std::to_string(i)))) << command;
  }
  for (const char* pwned : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    EXPECT_FALSE(fs::exists(dir / pwned)) << pwned;
  }
  // Quoted, the value arrives whole, as its made-safe text.
  EXPECT_EQ(read_text(dir / "out1"), shell_safe_value(hostile) + "\n");
  EXPECT_EQ(read_text(dir / "out2"), shell_safe_value(hostile) + "\n");
}

// The same kind of value filled as a body (unprotected) does run, so the test above is live.
TEST_F(ShellCommandTest, UnprotectedFillingWouldRunIt) {
  const std::string d = dir.string();
  const std::string tmpl = "printf '%s\\n' \"[d]\" > " + d + "/out; touch " + d + "/done";
  start_command(system_launcher(), fill_body(tmpl, {"x`touch " + d + "/pwned`", "", "", "", ""}));
  ASSERT_TRUE(wait_for(dir / "done"));
  EXPECT_TRUE(fs::exists(dir / "pwned"));
}

}  // namespace
}  // namespace halvane
