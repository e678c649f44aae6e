// The failure of a file transfer (FTP or SFTP), with the stage it failed at, and the sink that
// takes a download in pieces as they arrive.
//
// Callers that report connection, login and transfer failures differently (the heartbeat
// check) read the stage; everybody else treats it as any other runtime_error. The message
// names the server and never holds a password.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane {

class TransferError : public std::runtime_error {
 public:
  enum class Stage { Connect, Login, Transfer };
  TransferError(Stage stage, const std::string& message)
      : std::runtime_error(message), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

// Receives the next piece of a download; returns false to end the transfer, which then fails
// with a TransferError (Stage::Transfer). An exception it throws ends the transfer and reaches
// the caller.
using ChunkSink = std::function<bool(std::string_view piece)>;

}  // namespace halvane
