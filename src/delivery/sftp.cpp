/*
 * Uploads files over SFTP with libssh, which is reached through a table of function pointers.
 * uploadSFTP() opens one connection with connect_sftp() and sends each file through it.
 * connect_sftp() looks the host up in the key cache, connects, compares the key if the host was
 * cached, logs in, opens the SFTP channel and adds a new host to the cache, in that order. The
 * LibsshConnection it returns owns session and channel and reports failures by throwing
 * TransferError. The cache file is shared by all connections, so it is used under one lock.
 */
#include "delivery/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/shared_library.h"
#include "base/trace.h"
#include "delivery/transfer_error.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using Stage = TransferError::Stage;

constexpr long kTimeoutSeconds = 10;
// Size of the read buffers and the most that one sftp_write call is given.
constexpr size_t kChunk = 32 * 1024;

// The libssh functions the program calls; libssh (with Kerberos) is loaded at the first SFTP
// upload.
struct SshApi {
  decltype(&::sftp_attributes_free) sftp_attributes_free;
  decltype(&::sftp_canonicalize_path) sftp_canonicalize_path;
  decltype(&::sftp_close) sftp_close;
  decltype(&::sftp_free) sftp_free;
  decltype(&::sftp_get_error) sftp_get_error;
  decltype(&::sftp_init) sftp_init;
  decltype(&::sftp_new) sftp_new;
  decltype(&::sftp_open) sftp_open;
  decltype(&::sftp_read) sftp_read;
  decltype(&::sftp_rename) sftp_rename;
  decltype(&::sftp_stat) sftp_stat;
  decltype(&::sftp_unlink) sftp_unlink;
  decltype(&::sftp_write) sftp_write;
  decltype(&::ssh_connect) connect;
  decltype(&::ssh_disconnect) disconnect;
  decltype(&::ssh_free) free;
  decltype(&::ssh_get_error) get_error;
  decltype(&::ssh_init) init;
  decltype(&::ssh_is_connected) is_connected;
  decltype(&::ssh_new) new_session;
  decltype(&::ssh_options_set) options_set;
  decltype(&::ssh_session_export_known_hosts_entry) session_export_known_hosts_entry;
  decltype(&::ssh_session_has_known_hosts_entry) session_has_known_hosts_entry;
  decltype(&::ssh_session_is_known_server) session_is_known_server;
  decltype(&::ssh_string_free_char) string_free_char;
  decltype(&::ssh_userauth_password) userauth_password;
};

// The fields are filled by position, so this list must keep the order of SshApi. Some neighbours,
// such as ssh_disconnect and ssh_free, have the same signature, and swapping them would compile.
SshApi bind_ssh(const SharedLibrary* library) {
  return {HALVANE_BIND(library, sftp_attributes_free),
          HALVANE_BIND(library, sftp_canonicalize_path),
          HALVANE_BIND(library, sftp_close),
          HALVANE_BIND(library, sftp_free),
          HALVANE_BIND(library, sftp_get_error),
          HALVANE_BIND(library, sftp_init),
          HALVANE_BIND(library, sftp_new),
          HALVANE_BIND(library, sftp_open),
          HALVANE_BIND(library, sftp_read),
          HALVANE_BIND(library, sftp_rename),
          HALVANE_BIND(library, sftp_stat),
          HALVANE_BIND(library, sftp_unlink),
          HALVANE_BIND(library, sftp_write),
          HALVANE_BIND(library, ssh_connect),
          HALVANE_BIND(library, ssh_disconnect),
          HALVANE_BIND(library, ssh_free),
          HALVANE_BIND(library, ssh_get_error),
          HALVANE_BIND(library, ssh_init),
          HALVANE_BIND(library, ssh_is_connected),
          HALVANE_BIND(library, ssh_new),
          HALVANE_BIND(library, ssh_options_set),
          HALVANE_BIND(library, ssh_session_export_known_hosts_entry),
          HALVANE_BIND(library, ssh_session_has_known_hosts_entry),
          HALVANE_BIND(library, ssh_session_is_known_server),
          HALVANE_BIND(library, ssh_string_free_char),
          HALVANE_BIND(library, ssh_userauth_password)};
}

const SshApi& libssh() {
  // Made once, on first use, and not deleted, so that the deleters below can still call libssh
  // while the process exits.
  static auto* library = new LibraryOnDemand<SshApi>("libssh.so.4", "SFTP uploads", bind_ssh);
  return library->api();
}

// One lock for every read and rewrite of the host-key cache in this process.
std::mutex& host_key_cache_lock() {
  static std::mutex lock;
  return lock;
}

void ensure_ssh_initialised() {
  // Runs once per process. The result is kept, so after a failed initialisation each later call
  // throws again without another try.
  static const int result = libssh().init();
  if (result != SSH_OK) throw std::runtime_error("libssh initialisation failed");
}

// A session is also freed when connecting failed or was not reached, hence the test before the
// disconnect.
struct SessionFree {
  void operator()(ssh_session s) const {
    if (libssh().is_connected(s)) libssh().disconnect(s);
    libssh().free(s);
  }
};
// unique_ptr calls its deleter only for a non-null pointer, so a failed libssh call can be stored
// in one of these types and then tested.
struct SftpFree {
  void operator()(sftp_session s) const { libssh().sftp_free(s); }
};
struct FileClose {
  void operator()(sftp_file f) const { libssh().sftp_close(f); }
};
struct AttributesFree {
  void operator()(sftp_attributes a) const { libssh().sftp_attributes_free(a); }
};
// These strings are allocated by libssh and must go back to it; the default deleter would use
// delete.
struct CharFree {
  void operator()(char* p) const { libssh().string_free_char(p); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpFree>;
using FilePtr = std::unique_ptr<sftp_file_struct, FileClose>;
using AttributesPtr = std::unique_ptr<sftp_attributes_struct, AttributesFree>;
using CharPtr = std::unique_ptr<char, CharFree>;

// Joins a remote path: "/home" and "a.mp3" give "/home/a.mp3", "/" and "a.mp3" give "/a.mp3". An
// absolute name replaces the directory, and an empty directory leaves the name as it is.
std::string join(const std::string& directory, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The value is an untyped pointer, so the compiler cannot check it: the caller must pass the type
// that libssh reads for this option.
void set_option(ssh_session session, ssh_options_e option, const void* value) {
  if (libssh().options_set(session, option, value) != SSH_OK) {
    throw std::runtime_error(std::string("ssh option: ") + libssh().get_error(session));
  }
}

// Adds `line` to the cache file: the whole file is rewritten under a temporary name and
// renamed into place. Called under the cache lock.
void add_to_cache(const std::string& path, const std::string& line) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
  }
  // A last line without its newline would otherwise run together with the new entry and spoil
  // both.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line;
  if (content.back() != '\n') content += '\n';
  write_file_atomically_or_throw(path, content);
}

// SFTP has no current directory, so this class keeps one in cwd_ and joins each remote name to it
// before calling libssh.
class LibsshConnection : public SftpConnection {
 public:
  LibsshConnection(SessionPtr session, SftpPtr sftp, std::string host)
      : session_(std::move(session)), sftp_(std::move(sftp)), host_(std::move(host)) {
    // Resolving "." gives the absolute path of the directory the login starts in.
    CharPtr home(libssh().sftp_canonicalize_path(sftp_.get(), "."));
    if (!home) fail("cannot find the login directory");
    cwd_ = home.get();
  }
  ~LibsshConnection() override {
    sftp_.reset();  // the channel goes before the session
  }

  std::string current_directory() const override { return cwd_; }

  // cwd_ changes only after the path has been resolved and found to be a directory, so a failure
  // leaves the old one in force. An empty path means staying where it is.
  void change_directory(const std::string& path) override {
    if (path.empty()) return;
    const std::string target = join(cwd_, path);
    CharPtr resolved(libssh().sftp_canonicalize_path(sftp_.get(), target.c_str()));
    if (!resolved) fail("no remote directory " + target);
    AttributesPtr attributes(libssh().sftp_stat(sftp_.get(), resolved.get()));
    if (!attributes || attributes->type != SSH_FILEXFER_TYPE_DIRECTORY) {
      fail("not a remote directory: " + target);
    }
    cwd_ = resolved.get();
  }

  void upload_file(const std::string& local_path, const std::string& remote) override {
    // Opened before the remote file, because opening that one empties it: a missing local file
    // must not cost the remote copy.
    std::ifstream in(local_path, std::ios::binary);
    if (!in) throw TransferError(Stage::Transfer, "cannot open local file " + local_path);
    FilePtr file = open(remote, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<char> buffer(kChunk);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and ends the loop, but its bytes still count, so
      // gcount() is written and not the buffer size. A file of 70000 bytes goes out as 32768,
      // 32768 and 4464.
      write_all(file.get(), buffer.data(), static_cast<size_t>(in.gcount()), remote);
    }
  }

  // Empty content still opens the file, so it is created, or emptied when append is false.
  void write(const std::string& remote, const std::string& content, bool append) override {
    // With the append flag the server appends each write (and libssh starts at the end).
    FilePtr file = open(remote, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    write_all(file.get(), content.data(), content.size(), remote);
  }

  std::string read(const std::string& remote) override {
    std::string content;
    read(remote, [&content](std::string_view piece) {
      content.append(piece);
      return true;
    });
    return content;
  }

  // Each piece points into a buffer that the next read overwrites, so the sink must copy what it
  // wants to keep. A sink that returns false ends the read with an exception, so that a partial
  // read is not taken for a whole one.
  void read(const std::string& remote, const ChunkSink& sink) override {
    FilePtr file = open(remote, O_RDONLY);
    std::vector<char> buffer(kChunk);
    for (;;) {
      ssize_t n = libssh().sftp_read(file.get(), buffer.data(), buffer.size());
      if (n < 0) fail("cannot read " + remote);
      if (n == 0) break;
      if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        throw TransferError(Stage::Transfer,
                            "reading " + remote + " ended early (sftp " + host_ + ")");
      }
    }
  }

  // A stat that fails for whatever reason counts as not there.
  bool exists(const std::string& remote) override {
    AttributesPtr attributes(libssh().sftp_stat(sftp_.get(), join(cwd_, remote).c_str()));
    return attributes != nullptr;
  }

  // The new content is complete on the server under the ".part" name before the old file is
  // touched. The old file is removed first because an SFTP rename can be refused when the target
  // exists; the exists() test is there because removing a missing file would fail.
  void replace(const std::string& remote, const std::string& content) override {
    const std::string temporary = remote + ".part";
    write(temporary, content, false);
    const std::string target = join(cwd_, remote);
    if (exists(remote) && libssh().sftp_unlink(sftp_.get(), target.c_str()) != 0) {
      fail("cannot replace " + remote);
    }
    if (libssh().sftp_rename(sftp_.get(), join(cwd_, temporary).c_str(), target.c_str()) != 0) {
      fail("cannot rename " + temporary + " to " + remote);
    }
  }

 private:
  // Call it straight after the libssh call that failed, since a later call can replace the message
  // and status it reads. It does not return, so callers may use their pointers after the check.
  [[noreturn]] void fail(const std::string& what) const {
    throw TransferError(Stage::Transfer, what + " (sftp " + host_ + ": " +
                                             libssh().get_error(session_.get()) + ", status " +
                                             std::to_string(libssh().sftp_get_error(sftp_.get())) +
                                             ")");
  }

  FilePtr open(const std::string& remote, int flags) {
    // The mode matters only when the flags create the file.
    FilePtr file(libssh().sftp_open(sftp_.get(), join(cwd_, remote).c_str(), flags, 0644));
    if (!file) fail("cannot open remote file " + remote);
    return file;
  }

  void write_all(sftp_file file, const char* data, size_t size, const std::string& remote) {
    while (size > 0) {
      // The server side may take less than was offered, so the loop moves on by what was written.
      // A count of 0 is treated as a failure, as it would otherwise repeat for ever.
      ssize_t n = libssh().sftp_write(file, data, std::min(size, kChunk));
      if (n <= 0) fail("cannot write " + remote);
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  // Declared before sftp_, so it is destroyed after it. That keeps the channel-first order even
  // when the constructor throws and the destructor body does not run.
  SessionPtr session_;
  SftpPtr sftp_;
  std::string host_;
  std::string cwd_;
};

}  // namespace

// Returns a connection that is logged in and ready, or throws. Until the end the session and
// channel belong to local pointers, so each early exit closes them, the channel first.
std::unique_ptr<SftpConnection> connect_sftp(const std::string& host, const std::string& username,
                                             const std::string& password,
                                             const SftpOptions& options) {
  ensure_ssh_initialised();
  const std::string& cache = options.known_hosts;
  {
    std::lock_guard<std::mutex> hold(host_key_cache_lock());
    if (!fs::exists(cache)) {
      // A bare file name has no parent, and there is then no directory to make.
      const fs::path parent = fs::path(cache).parent_path();
      if (!parent.empty()) fs::create_directories(parent);
      // Append mode creates the file without emptying one that another process may have made since
      // the check.
      std::ofstream created(cache, std::ios::binary | std::ios::app);
      if (!created) throw std::runtime_error("cannot create " + cache);
    }
  }

  SessionPtr session(libssh().new_session());
  if (!session) throw std::runtime_error("ssh_new failed");
  const unsigned port = 22;
  const long timeout = kTimeoutSeconds;
  const int no = 0;
  set_option(session.get(), SSH_OPTIONS_HOST, host.c_str());
  set_option(session.get(), SSH_OPTIONS_PORT, &port);
  set_option(session.get(), SSH_OPTIONS_USER, username.c_str());
  set_option(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  // Must be set before connecting, when libssh would otherwise read the user's and the system's
  // ssh configuration, which could override the options given here.
  set_option(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  set_option(session.get(), SSH_OPTIONS_KNOWNHOSTS, cache.c_str());
  // Leaves the system-wide list out, so that only the program's own cache decides whether a host
  // is known.
  set_option(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

  bool known = false;
  {
    std::lock_guard<std::mutex> hold(host_key_cache_lock());
    // Looks up the host by name and port, so it works before connecting but needs the options
    // above. The answer is kept in `known`, which later selects between comparing the key and
    // caching it.
    known = libssh().session_has_known_hosts_entry(session.get()) == SSH_KNOWN_HOSTS_OK;
  }
  if (!known) say("New host - will accept any host key");

  if (libssh().connect(session.get()) != SSH_OK) {
    throw TransferError(Stage::Connect, "cannot connect to " + host +
                                            " on port 22: " + libssh().get_error(session.get()));
  }
  // The server's key is available only after connecting, and it is compared before the password is
  // sent. Any state but OK ends the connection, a changed key as well as an error.
  if (known) {
    ssh_known_hosts_e state;
    {
      std::lock_guard<std::mutex> hold(host_key_cache_lock());
      state = libssh().session_is_known_server(session.get());
    }
    if (state != SSH_KNOWN_HOSTS_OK) {
      throw TransferError(Stage::Connect,
                          "the host key of " + host + " does not match the key cached in " + cache);
    }
  }
  // The null user name makes libssh take the one set as an option. Only full success passes; a
  // server that asks for a further method counts as a refusal.
  if (libssh().userauth_password(session.get(), nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    throw TransferError(Stage::Login, "login refused by " + host + " for user " + username);
  }
  SftpPtr sftp(libssh().sftp_new(session.get()));
  if (!sftp || libssh().sftp_init(sftp.get()) != SSH_OK) {
    throw TransferError(Stage::Connect, "cannot open the SFTP channel to " + host + ": " +
                                            libssh().get_error(session.get()));
  }
  // Comes after the login and the channel, so a host where either failed is not cached.
  if (!known) {
    say("Connected to new host, caching its hostkey");
    std::lock_guard<std::mutex> hold(host_key_cache_lock());
    // Another connection may have cached the host meanwhile; its line stands.
    if (libssh().session_has_known_hosts_entry(session.get()) != SSH_KNOWN_HOSTS_OK) {
      char* entry = nullptr;
      if (libssh().session_export_known_hosts_entry(session.get(), &entry) != SSH_OK) {
        throw std::runtime_error("cannot read the host key of " + host);
      }
      // Takes ownership at once, so the entry is freed even if writing the cache throws.
      CharPtr owned(entry);
      add_to_cache(cache, owned.get());
    }
  }
  return std::make_unique<LibsshConnection>(std::move(session), std::move(sftp), host);
}

// Exceptions derived from std::exception end here as a log entry, so the caller does not learn of
// a failure. The first file that fails ends the run, and those after it are not tried.
void uploadSFTP(const std::string& ftp_server, const std::string& ftp_username,
                const std::string& ftp_password, const std::vector<std::string>& audio_files,
                const std::string& remotepath, const SftpOptions& options) {
  try {
    auto sftp = connect_sftp(ftp_server, ftp_username, ftp_password, options);
    for (const std::string& path : audio_files) {
      // Going back after each file keeps a relative remotepath right: from "/home/u", "audio"
      // leads to "/home/u/audio", but for a second file it would otherwise lead to
      // "/home/u/audio/audio".
      const std::string noted = sftp->current_directory();
      try {
        sftp->change_directory(remotepath);
        sftp->upload_file(path, fs::path(path).filename().string());
      } catch (...) {
        sftp->change_directory(noted);
        throw;
      }
      sftp->change_directory(noted);
      say(path + " uploaded to " + ftp_server);
    }
  } catch (const std::exception& e) {
    print_trace("uploadSFTP", e);
  }
}

}  // namespace halvane
