#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_text;
using test_support::ScratchDir;

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (state == 'Z' && std::to_string(ppid) == self) ++zombies;
  }
  return zombies;
}

TEST(Process, RunReturnsTheExitStatus) {
  ProcessLauncher& launcher = system_launcher();
  EXPECT_EQ(launcher.run({"true"}), 0);
  EXPECT_EQ(launcher.run({"false"}), 1);
  EXPECT_EQ(launcher.run({"sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(launcher.run({"sh", "-c", "kill -TERM $$"}), 128 + 15);
  // Arguments reach the program whole, blanks and shell characters included.
  EXPECT_EQ(launcher.run({"sh", "-c", "test \"$1\" = 'a b;c $(x)'", "sh", "a b;c $(x)"}), 0);
}

TEST(Process, AProgramThatCannotStartThrows) {
  ProcessLauncher& launcher = system_launcher();
  try {
    launcher.run({"halvane-no-such-program", "-version"});
    FAIL() << "no exception";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(launcher.run({}), ProcessError);
  EXPECT_THROW(launcher.run({"/dev/null"}), ProcessError);  // not executable
}

TEST(Process, StartShellRunsInTheWorkingDirectoryWithoutWaiting) {
  ScratchDir dir{"halvane-rt"};
  fs::path out = dir.path() / "out.txt";
  fs::path done = dir.path() / "done";
  // stdin is /dev/null, so cat ends at once instead of reading the terminal.
  system_launcher().start_shell("pwd > '" + out.string() + "'; cat >> '" + out.string() +
                                "'; touch '" + done.string() + "'");
  ASSERT_TRUE(eventually([&] { return fs::exists(done); }));
  EXPECT_EQ(read_text(out), fs::current_path().string() + "\n");

  // Not waited for: control comes back while the command still runs.
  fs::path late = dir.path() / "late";
  system_launcher().start_shell("sleep 0.5; touch '" + late.string() + "'");
  EXPECT_FALSE(fs::exists(late));
  ASSERT_TRUE(eventually([&] { return fs::exists(late); }));
}

TEST(Process, StartedCommandsInheritOnlyTheStandardDescriptors) {
  ScratchDir dir{"halvane-rt"};
  int fd = ::open(dir.path().c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  fs::path out = dir.path() / "fd.txt";
  system_launcher().start_shell("if [ -e /proc/self/fd/" + std::to_string(fd) +
                                " ]; then echo open; else echo closed; fi > '" + out.string() +
                                "'");
  ASSERT_TRUE(
      eventually([&] { return read_text(out) == "closed\n" || read_text(out) == "open\n"; }));
  EXPECT_EQ(read_text(out), "closed\n");
  ::close(fd);
}

TEST(Process, ThisProcesssOwnVariablesAreNotInherited) {
  ASSERT_EQ(::setenv("HALVANE_TEST_SHARED", "yes", 1), 0);
  ASSERT_TRUE(set_own_environment_variable("HALVANE_TEST_OWN", "/proc/self/fd/3"));
  EXPECT_STREQ(std::getenv("HALVANE_TEST_OWN"), "/proc/self/fd/3");  // this process sees it
  auto& launcher = system_launcher();
  EXPECT_EQ(launcher.run({"sh", "-c", "test \"$HALVANE_TEST_SHARED\" = yes"}), 0);
  EXPECT_EQ(launcher.run({"sh", "-c", "test -z \"${HALVANE_TEST_OWN+set}\""}), 0);
  // A name that merely starts like an own variable is passed on.
  ASSERT_EQ(::setenv("HALVANE_TEST_OWN_NOT", "1", 1), 0);
  EXPECT_EQ(launcher.run({"sh", "-c", "test \"$HALVANE_TEST_OWN_NOT\" = 1"}), 0);
}

TEST(Process, ShellCommandsLeaveNoZombies) {
  ScratchDir dir{"halvane-rt"};
  for (int i = 0; i < 5; ++i) {
    system_launcher().start_shell("touch '" + (dir.path() / std::to_string(i)).string() + "'");
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 5; ++i) {
      if (!fs::exists(dir.path() / std::to_string(i))) return false;
    }
    return true;
  }));
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

}  // namespace
}  // namespace halvane
