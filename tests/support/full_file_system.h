// A directory on a file system of 16 KiB that the test fills (root only on Linux: a tmpfs is
// mounted there). Permission bits would not stop root, so a full file system is the honest way
// to make a write fail. Windows has no file system a test can mount: mounted() is false there
// and the test is skipped.
#pragma once

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

namespace halvane::test_support {

class FullFileSystem {
 public:
  explicit FullFileSystem(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
#ifndef _WIN32
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k") == 0;
#endif
  }
  ~FullFileSystem() {
#ifndef _WIN32
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system has no room left.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary);
    const std::string block(1024, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  void free_room() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace halvane::test_support
