// The one way this program replaces a file that another party (a reader, the next start, the
// other station) may read at any moment: the bytes go to a temporary name in the same folder,
// are flushed to the disk, the temporary is renamed over the target and the folder is flushed,
// so a reader sees the old file or the new one, never a part, and a power cut keeps one of them.
//
// A failure is returned, not thrown, with the step and the path in its text; the temporary is
// removed and the old file stays as it was. Without a mode the file is created as open() with
// 0666 would (the umask applies); with one it gets exactly that mode (0600 for secrets) from
// the moment it exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace halvane {

std::optional<std::system_error> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       std::optional<unsigned> mode = {});

// The same, throwing the failure.
void write_file_atomically_or_throw(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<unsigned> mode = {});

}  // namespace halvane
