/*
 * Stores, appends, fetches, lists and renames files on an FTP server through one reusable libcurl
 * handle. The public methods are thin wrappers that pick an operation and its data source or
 * target; perform sets up the handle, runs the transfer and turns a libcurl failure into a
 * TransferError with its stage. Small callbacks feed text to libcurl or take bytes from it.
 * uploadFTP sends a list of local files over one connection and reports standard exceptions as a
 * failed result instead of throwing.
 */
#include "delivery/ftp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "base/curl_handle.h"
#include "base/log.h"
#include "base/trace.h"
#include "delivery/transfer_error.h"

namespace halvane {
namespace {

// The type is long because libcurl reads these options as long from a variadic call, where nothing
// converts an int.
constexpr long kTimeoutSeconds = 10;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Percent-encodes everything but unreserved characters and "/" (the path stays as written).
std::string url_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes above 127 are valid for isalnum and give an index
  // of 0 to 15 below. A space (0x20) has the halves 2 and 0 and becomes "%20".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where a download goes: the whole text, or a sink (whose exception is kept for the caller,
// never thrown through libcurl).
struct Receiver {
  std::string text;
  const ChunkSink* sink = nullptr;
  std::exception_ptr error;
};

// libcurl takes a return value other than the number of bytes offered as a write error and stops
// the transfer. A sink that returns false therefore ends it with a TransferError from perform,
// while a sink that throws has its exception stored here and rethrown there.
size_t collect(char* data, size_t size, size_t count, void* target) {
  auto* receiver = static_cast<Receiver*>(target);
  const size_t n = size * count;
  if (receiver->sink == nullptr) {
    receiver->text.append(data, n);
    return n;
  }
  try {
    return (*receiver->sink)(std::string_view(data, n)) ? n : 0;
  } catch (...) {
    receiver->error = std::current_exception();
    return 0;
  }
}

struct TextSource {
  const std::string* text;
  size_t offset = 0;
};

// Copies at most what is left of the text and moves the offset on. Once all is sent n is 0, which
// libcurl reads as the end of the upload.
size_t read_text(char* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<TextSource*>(source);
  size_t n = std::min(size * count, s->text->size() - s->offset);
  std::copy_n(s->text->data() + s->offset, n, buffer);
  s->offset += n;
  return n;
}

TransferError::Stage stage_of(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
      return TransferError::Stage::Connect;
    case CURLE_LOGIN_DENIED:
      return TransferError::Stage::Login;
    // A timeout can strike before or after the connection stands. A connect time above 0 means the
    // server was reached, so the stage is Transfer; 0 means it never was.
    case CURLE_OPERATION_TIMEDOUT: {
      double connect_time = 0;
      curl_api().easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connect_time);
      return connect_time > 0 ? TransferError::Stage::Transfer : TransferError::Stage::Connect;
    }
    default:
      return TransferError::Stage::Transfer;
  }
}

}  // namespace

FtpConnection::FtpConnection(FtpLogin login)
    : login_(std::move(login)), curl_(std::make_unique<CurlEasy>()) {}

// The handle's cleanup closes the control connection with QUIT.
FtpConnection::~FtpConnection() = default;

// The options set here point into this call's locals (the received data, the text source, the
// command list), so they hold for this one transfer. The reset at the start of the next call drops
// them along with flags such as upload or append, which would otherwise carry over.
std::string FtpConnection::perform(Op op, const std::string& remote, FILE* source,
                                   const std::string* text, const std::vector<std::string>& after,
                                   const ChunkSink* sink) {
  CURL* curl = curl_->get();
  // A reset keeps the open connection, so one login serves every operation.
  curl_api().easy_reset(curl);
  const std::string url =
      "ftp://" + login_.host + ":" + std::to_string(login_.port) + "/" + url_path(remote);
  char error[CURL_ERROR_SIZE] = "";
  Receiver received;
  received.sink = sink;
  TextSource text_source{text};
  CurlList quote;
  for (const auto& command : after) quote.append(command);

  curl_api().easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(curl, CURLOPT_USERNAME, login_.username.c_str());
  curl_api().easy_setopt(curl, CURLOPT_PASSWORD, login_.password.c_str());
  curl_api().easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_api().easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSeconds);
  // Fewer than 1 byte per second for 10 seconds counts as stalled. There is no limit on the total
  // time, so a long upload that keeps moving is not cut off.
  curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
  curl_api().easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_api().easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  // Post-transfer commands run after a transfer that succeeded; when the upload fails they are not
  // sent.
  if (!after.empty()) curl_api().easy_setopt(curl, CURLOPT_POSTQUOTE, quote.get());
  switch (op) {
    case Op::Store:
    case Op::Append:
      curl_api().easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      if (op == Op::Append) curl_api().easy_setopt(curl, CURLOPT_APPEND, 1L);
      // With a FILE* as source libcurl's default read function applies, which is fread, so setting
      // the data pointer is enough.
      if (source != nullptr) {
        curl_api().easy_setopt(curl, CURLOPT_READDATA, source);
      } else {
        curl_api().easy_setopt(curl, CURLOPT_READFUNCTION, read_text);
        curl_api().easy_setopt(curl, CURLOPT_READDATA, &text_source);
        curl_api().easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                               static_cast<curl_off_t>(text->size()));
      }
      break;
    case Op::List:
      // Asks for bare names instead of a full listing; the reply is then collected just like a
      // file's content.
      curl_api().easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
      [[fallthrough]];
    case Op::Retrieve:
      curl_api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_api().easy_setopt(curl, CURLOPT_WRITEDATA, &received);
      break;
  }
  const CURLcode code = curl_api().easy_perform(curl);
  // This comes before the check of the code, because the stopped transfer also reports a write
  // error that would hide the sink's own exception.
  if (received.error) std::rethrow_exception(received.error);
  if (code != CURLE_OK) {
    // The error buffer holds the more detailed text when libcurl wrote one; otherwise the general
    // text for the code is used.
    std::string message = error[0] != '\0' ? error : curl_api().easy_strerror(code);
    throw TransferError(stage_of(code, curl), message + " (ftp " + login_.host + ":" +
                                                  std::to_string(login_.port) +
                                                  (remote.empty() ? "" : ", " + remote) + ")");
  }
  return std::move(received.text);
}

// The local file is opened before anything is sent, so a missing file fails without touching the
// server.
void FtpConnection::store_file(const std::string& remote, const std::string& local_path) {
  FilePtr file(std::fopen(local_path.c_str(), "rb"));
  if (!file) {
    throw TransferError(TransferError::Stage::Transfer, "cannot open local file " + local_path);
  }
  perform(Op::Store, remote, file.get(), nullptr);
}

void FtpConnection::store(const std::string& remote, const std::string& content) {
  perform(Op::Store, remote, nullptr, &content);
}

void FtpConnection::append(const std::string& remote, const std::string& content) {
  perform(Op::Append, remote, nullptr, &content);
}

std::string FtpConnection::retrieve(const std::string& remote) {
  return perform(Op::Retrieve, remote, nullptr, nullptr);
}

void FtpConnection::retrieve(const std::string& remote, const ChunkSink& sink) {
  perform(Op::Retrieve, remote, nullptr, nullptr, {}, &sink);
}

// The empty remote name makes the URL end in "/", which libcurl treats as a directory. Lines may
// end in "\r\n" or "\n", the last may have no end, and empty ones are dropped: "a.mp3\r\nb.mp3"
// gives "a.mp3" and "b.mp3".
std::vector<std::string> FtpConnection::list_names() {
  const std::string text = perform(Op::List, "", nullptr, nullptr);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

void FtpConnection::replace(const std::string& remote, const std::string& content) {
  const std::string temporary = remote + ".part";
  // The rename commands carry the names as written, since percent-encoding belongs to the URL
  // alone.
  perform(Op::Store, temporary, nullptr, &content, {"RNFR " + temporary, "RNTO " + remote});
}

TransferResult uploadFTP(const FtpLogin& server, const std::vector<std::string>& audio_files,
                         const std::string& remotepath) {
  try {
    FtpConnection ftp(server);
    for (const std::string& path : audio_files) {
      const std::string base = std::filesystem::path(path).filename().string();
      // The prefix is joined as it is, so a directory needs its own trailing "/": "audio/" and
      // "/tmp/x.mp3" give "audio/x.mp3", but "audio" gives "audiox.mp3".
      ftp.store_file(remotepath + base, path);
      say(path + " uploaded to " + server.host);
    }
  } catch (const std::exception& e) {
    print_trace("uploadFTP", e);
    return {TransferOutcome::failed, error_kind(e) + "\n" + e.what() +
                                         "\nsee Traceback (uploadFTP) in the log" +
                                         "\n While trying to upload to " + server.host};
  }
  say("returning");
  return {TransferOutcome::uploaded, "audio file(s) uploaded to " + server.host};
}

TransferResult uploadFTP(const std::string& ftp_server, const std::string& ftp_username,
                         const std::string& ftp_password,
                         const std::vector<std::string>& audio_files,
                         const std::string& remotepath) {
  return uploadFTP(FtpLogin{ftp_server, 21, ftp_username, ftp_password}, audio_files, remotepath);
}

}  // namespace halvane
