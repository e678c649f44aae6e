// FTP uploads and FTP operations against a real FTP server on loopback, and the protocol
// choice of recording uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "delivery/ftp.h"
#include "delivery/transfer_error.h"
#include "delivery/upload.h"
#include "support/capture_stdout.h"
#include "support/child_server.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "transfer_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;
using test::kTransferPassword;
using test::kTransferUser;
using test_support::CapturedStdout;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own FTP server over its own root directory, plus a separate local directory
// for the files to upload. googletest builds a new fixture object for each test, so files stored
// by one test are not seen through another test's root_.
class FtpTest : public ::testing::Test {
 protected:
  // The default is the password the server was started with; a test passes another one to have the
  // login refused. The port comes from server_, since it is picked at start.
  FtpLogin login(const std::string& password = kTransferPassword) const {
    return FtpLogin{"127.0.0.1", server_.port(), kTransferUser, password};
  }
  // Local recordings a.mp3, b.mp3, c.mp3 with their own contents.
  std::vector<std::string> recordings() {
    std::vector<std::string> files;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
      // The content names its file, as in "data of a.mp3", so a check on the server side can tell
      // which recording arrived.
      write_text(local_.file(name), std::string("data of ") + name);
      files.push_back(local_.file(name));
    }
    return files;
  }

  // Members are built in declaration order, so root_ must stay above server_, which needs its
  // path; destruction runs the other way and ends server_ first.
  ScratchDir root_{"ftp-root"};
  ScratchDir local_{"ftp-local"};
  FtpTestServer server_{root_.path()};
};

TEST_F(FtpTest, RemotePathIsPutDirectlyBeforeTheBaseName) {
  fs::create_directory(root_.path() / "audio");
  struct Case {
    std::string remotepath;
    std::string stored_as;
  };
  // With the slash the files go into the directory; without it their names begin with it.
  for (const Case& c :
       {Case{"audio/", "audio/a.mp3"}, Case{"audio", "audioa.mp3"}, Case{"", "a.mp3"}}) {
    SCOPED_TRACE(c.remotepath);
    // The cases share root_, but each stores under a different name, so a file left by one case
    // cannot satisfy the next.
    auto files = recordings();
    CapturedStdout out;
    TransferResult result = uploadFTP(login(), {files[0]}, c.remotepath);
    std::string log = out.take();
    EXPECT_EQ(result.outcome, TransferOutcome::uploaded);
    EXPECT_EQ(result.text, "audio file(s) uploaded to 127.0.0.1");
    EXPECT_EQ(read_text(root_.path() / c.stored_as), "data of a.mp3");
    EXPECT_THAT(log, HasSubstr(files[0] + " uploaded to 127.0.0.1\nreturning\n"));
  }
}

TEST_F(FtpTest, AMissingFileEndsTheUploadAfterTheFilesBeforeIt) {
  auto files = recordings();
  // With b.mp3 gone, a.mp3 is already stored when the upload fails and c.mp3 is not tried; what
  // was stored before the failure stays on the server.
  fs::remove(files[1]);
  CapturedStdout out;
  TransferResult result = uploadFTP(login(), files, "");
  std::string log = out.take();
  EXPECT_EQ(result.outcome, TransferOutcome::failed);
  EXPECT_THAT(result.text, HasSubstr("cannot open local file " + files[1]));
  EXPECT_THAT(result.text, ::testing::EndsWith("\n While trying to upload to 127.0.0.1"));
  EXPECT_TRUE(fs::exists(root_.path() / "a.mp3"));
  EXPECT_FALSE(fs::exists(root_.path() / "c.mp3"));
  // A successful upload logs "returning" last, so its absence shows that the normal end was not
  // reached.
  EXPECT_THAT(log, Not(HasSubstr("returning")));
  EXPECT_THAT(log, HasSubstr("Traceback (uploadFTP)"));
}

TEST_F(FtpTest, RefusedLoginAndUnreachableServerFailWithTheirStage) {
  auto files = recordings();
  CapturedStdout out;
  TransferResult refused = uploadFTP(login("wrong"), files, "");
  // A port that was just found free has no listener, so this fails at connecting, before the
  // correct password matters.
  FtpLogin nobody{"127.0.0.1", test_support::free_port(), kTransferUser, kTransferPassword};
  TransferResult unreachable = uploadFTP(nobody, files, "");
  std::string log = out.take();
  EXPECT_EQ(refused.outcome, TransferOutcome::failed);
  EXPECT_EQ(unreachable.outcome, TransferOutcome::failed);
  EXPECT_EQ(root_.count(), 0u);
  // The password never reaches the log or the result.
  EXPECT_THAT(log, Not(HasSubstr(kTransferPassword)));
  EXPECT_THAT(refused.text + unreachable.text, Not(HasSubstr(kTransferPassword)));

  // uploadFTP folds the failure into text, while FtpConnection throws an error that carries the
  // stage. The constructor stands outside the try block: connecting and logging in have to fail in
  // the first operation, not here.
  FtpConnection bad(login("wrong"));
  try {
    bad.retrieve("x");
    FAIL() << "login accepted";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.stage(), TransferError::Stage::Login);
  }
  FtpConnection down(nobody);
  try {
    down.retrieve("x");
    FAIL() << "connected";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.stage(), TransferError::Stage::Connect);
  }
}

TEST_F(FtpTest, OneConnectionStoresAppendsListsRetrievesAndReplaces) {
  FtpConnection ftp(login());
  // Storing empty content first gives a known start, so the retrieved text must be exactly the two
  // appended lines.
  ftp.store("track.txt", "");
  ftp.append("track.txt", "a\t1.5\t0\n");
  ftp.append("track.txt", "b\t2.5\t30\n");
  ftp.append("created.txt", "x\n");  // APPE creates a missing file
  EXPECT_EQ(ftp.retrieve("track.txt"), "a\t1.5\t0\nb\t2.5\t30\n");
  EXPECT_EQ(read_text(root_.path() / "created.txt"), "x\n");
  ftp.replace("track.txt", "whole\n");
  EXPECT_EQ(ftp.retrieve("track.txt"), "whole\n");
  auto names = ftp.list_names();
  // The order of a server's listing is not relied on. Comparing the full list also shows that
  // replace left no extra file behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"created.txt", "track.txt"}));
  try {
    ftp.retrieve("missing.txt");
    FAIL() << "retrieved a missing file";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.stage(), TransferError::Stage::Transfer);
  }
}

TEST(UploadProtocol, PortTwentyOneIsFtpEverythingElseSftp) {
  EXPECT_EQ(upload_protocol(21), TransferProtocol::Ftp);
  // Port 990, known for FTP over TLS, and port 0 also select SFTP; nothing but 21 leads to FTP.
  for (long long port : {22LL, 990LL, 2222LL, 0LL}) {
    EXPECT_EQ(upload_protocol(port), TransferProtocol::Sftp) << port;
  }
}

}  // namespace
}  // namespace halvane
