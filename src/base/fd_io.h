// Files by descriptor: opening without handing the descriptor to child programs, writing a
// whole buffer (retried after interruptions and short writes), writing at an offset, and
// flushing to the disk. Every call returns its failure as an errno value (or -1 with errno
// set, as open() does); none throws.
//
// The POSIX build uses the descriptors as they are. The Windows build uses the C runtime's
// descriptors, opened in binary mode and not inheritable; paths are UTF-8 there as here. A
// file mode other than "read-only for everyone" has no meaning on NTFS, so set_file_mode() and
// the mode given to open_file() only decide whether others may read on POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvane {

// open() with the O_* flags of <fcntl.h> and close-on-exec added, retried after an
// interruption. `no_wait` opens a FIFO or device without waiting for its other end (POSIX).
int open_file(const std::string& path, int flags, unsigned mode = 0666, bool no_wait = false);

// Returns 0 when everything was written, else the errno of the failure.
int write_fully(int fd, std::string_view text);

// Writes all of `text` starting at byte `offset` (where the file position is left after it
// differs between systems: callers of this one use no other). Returns 0
// or the errno of the failure (EIO when the device took nothing).
int write_fully_at(int fd, std::string_view text, std::uint64_t offset);

// The file's data and its metadata reach the disk (fsync). Returns 0 or the errno.
int flush_file(int fd);
// The file's data reaches the disk, its times may follow later (fdatasync). Returns 0 or errno.
int flush_file_data(int fd);
// Makes a rename or a new entry in `directory` durable, where the system needs to be told.
// Best effort: a failure leaves the files themselves complete.
void flush_directory(const std::string& directory);

// Renames `from` to `to`, replacing a file of that name, in one step. On Windows a file that
// another program (a reader of it, a virus scanner) holds open without letting others delete
// it cannot be replaced at that moment: the replacement is tried again for up to a second.
// Returns 0 or the errno.
int replace_file(const std::string& from, const std::string& to);

// Gives an open file exactly `mode` (0600 for secrets). Returns 0 or the errno.
int set_file_mode(int fd, unsigned mode);

}  // namespace halvane
