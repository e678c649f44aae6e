// The failure of a file transfer (FTP or SFTP), with the stage it failed at.
//
// Callers that report connection, login and transfer failures differently (the heartbeat
// check) read the stage; everybody else treats it as any other runtime_error. The message
// names the server and never holds a password.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace halvane
