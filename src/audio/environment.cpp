#include "audio/environment.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/fd_io.h"
#include "base/process.h"

namespace halvane {
namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The client configuration file libpulse reads when PULSE_CLIENTCONFIG is not set: the user's
// own, else the system's.
std::string default_client_config() {
  std::string config_home = env("XDG_CONFIG_HOME");
  if (config_home.empty() && !env("HOME").empty()) config_home = env("HOME") + "/.config";
  if (!config_home.empty() && is_file(config_home + "/pulse/client.conf")) {
    return config_home + "/pulse/client.conf";
  }
  return "/etc/pulse/client.conf";
}

}  // namespace

PulseClientSetup configure_pulse_client() {
  if (std::getenv("PULSE_CLIENTCONFIG") != nullptr) return PulseClientSetup::LeftToOperator;

  std::string config;
  const std::string base = default_client_config();
  if (is_file(base)) config += ".include " + base + "\n";
  for (const std::string& name : directory_names(base + ".d")) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 &&
        is_file(base + ".d/" + name)) {
      config += ".include " + base + ".d/" + name + "\n";
    }
  }
  config += "enable-shm = no\nenable-memfd = no\n";

  // Kept open for the life of the process (libpulse reads it at every connection); closed on
  // exec, so a restarted process makes its own.
  const int fd = ::memfd_create("halvane-pulse-client.conf", MFD_CLOEXEC);
  if (fd < 0) return PulseClientSetup::Failed;
  if (write_fully(fd, config) != 0) {
    ::close(fd);
    return PulseClientSetup::Failed;
  }
  // The path means something only inside this process: programs it starts do not inherit it
  // (in a child, that descriptor number is some other file, or a pipe that blocks the read).
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!set_own_environment_variable("PULSE_CLIENTCONFIG", path)) {
    ::close(fd);
    return PulseClientSetup::Failed;
  }
  return PulseClientSetup::SharedMemoryOff;
}

std::string audio_environment_fingerprint() {
  std::ostringstream out;
  auto socket = [&out](const std::string& path) {
    struct stat st {};
    out << path;
    if (::stat(path.c_str(), &st) == 0) {
      out << ':' << st.st_ino << ':' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    }
    out << ';';
  };
  // Servers named in PULSE_SERVER: "unix:/path", "/path", each maybe behind "{machine}".
  std::istringstream servers(env("PULSE_SERVER"));
  for (std::string server; servers >> server;) {
    if (server.front() == '{') {
      const auto end = server.find('}');
      server = end == std::string::npos ? "" : server.substr(end + 1);
    }
    if (server.rfind("unix:", 0) == 0) server = server.substr(5);
    if (!server.empty() && server.front() == '/') socket(server);
  }
  if (!env("PULSE_RUNTIME_PATH").empty()) socket(env("PULSE_RUNTIME_PATH") + "/native");
  if (!env("XDG_RUNTIME_DIR").empty()) socket(env("XDG_RUNTIME_DIR") + "/pulse/native");
  socket("/run/user/" + std::to_string(::getuid()) + "/pulse/native");
  socket("/run/pulse/native");
  socket("/var/run/pulse/native");

  std::ifstream cards("/proc/asound/cards");
  std::string card_list((std::istreambuf_iterator<char>(cards)), std::istreambuf_iterator<char>());
  out << "cards:" << card_list << ";snd:";
  for (const std::string& name : directory_names("/dev/snd")) out << name << ',';
  return out.str();
}

}  // namespace halvane
