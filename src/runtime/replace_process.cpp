#include "runtime/replace_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace halvane {
namespace {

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

void replace_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
  close_others_on_exec();
  // The signal mask stays as it is (SIGINT and SIGTERM blocked): a stop request that arrives
  // meanwhile waits for the new start's signal thread instead of ending the process unordered.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = envp;
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> var_pointers = pointers(vars);
  ::execve("/proc/self/exe", arg_pointers.data(), var_pointers.data());
}

}  // namespace halvane
