#include "runtime/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace halvane {
namespace {

struct StartState {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

StartState& start_state() {
  static StartState* state = new StartState;  // never destroyed: used at any moment
  return *state;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Marks every descriptor above standard error close-on-exec.
void close_others_on_exec() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        fds.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

void remember_process_start(char** argv, char** envp) {
  StartState& state = start_state();
  state.argv.clear();
  state.envp.clear();
  for (char** arg = argv; arg != nullptr && *arg != nullptr; ++arg) state.argv.emplace_back(*arg);
  if (state.argv.empty()) state.argv.emplace_back("halvane");
  for (char** var = envp; var != nullptr && *var != nullptr; ++var) state.envp.emplace_back(*var);
}

void restart_in_place(const std::vector<std::string>& notes) {
  StartState& state = start_state();
  if (state.argv.empty()) state.argv.emplace_back("halvane");
  for (const std::string& note : notes) {
    const std::string name = note.substr(0, note.find('=') + 1);
    std::erase_if(state.envp, [&](const std::string& var) { return var.rfind(name, 0) == 0; });
    state.envp.push_back(note);
  }
  close_others_on_exec();
  // The signal mask stays as it is (SIGINT and SIGTERM blocked): a stop request that arrives
  // meanwhile waits for the new start's signal thread instead of ending the process unordered.
  std::vector<char*> argv = pointers(state.argv);
  std::vector<char*> envp = pointers(state.envp);
  ::execve("/proc/self/exe", argv.data(), envp.data());
}

}  // namespace halvane
