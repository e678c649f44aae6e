// SFTP connections, the host-key cache and SFTP uploads against a real OpenSSH server on
// 127.0.0.1 port 22 (the test user is made and removed by the fixture).
#include "delivery/sftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "delivery/transfer_error.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "transfer_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::kTransferPassword;
using test::kTransferUser;
using test::SshTestServer;
using test_support::CapturedStdout;
using test_support::lines_of;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kNewHost = "New host - will accept any host key";
constexpr const char* kCaching = "Connected to new host, caching its hostkey";

class SftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new ScratchDir("sftp-root");
    keys_ = new ScratchDir("sftp-keys");
    server_ = new SshTestServer(root_->path(), keys_->path() / "host_key");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keys_;
    delete root_;
  }
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(root_->path())) fs::remove_all(entry);
    options_.known_hosts = (work_.path() / "logfiles" / "known_hosts").string();
  }
  std::unique_ptr<SftpConnection> connect(const std::string& password = kTransferPassword) {
    return connect_sftp("127.0.0.1", kTransferUser, password, options_);
  }

  static ScratchDir* root_;
  static ScratchDir* keys_;
  static SshTestServer* server_;
  ScratchDir work_{"sftp-work"};
  SftpOptions options_;
};
ScratchDir* SftpTest::root_ = nullptr;
ScratchDir* SftpTest::keys_ = nullptr;
SshTestServer* SftpTest::server_ = nullptr;

TEST_F(SftpTest, NewHostIsCachedOnceThenKnown) {
  CapturedStdout first;
  connect();
  std::string log = first.take();
  EXPECT_THAT(log, HasSubstr(std::string(kNewHost) + "\n"));
  EXPECT_THAT(log, HasSubstr(std::string(kCaching) + "\n"));
  const std::string cache = read_text(options_.known_hosts);
  auto lines = lines_of(cache);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("127.0.0.1 ssh-ed25519 AAAA"));
  EXPECT_EQ(lines[0] + "\n", cache);

  CapturedStdout second;
  connect();
  log = second.take();
  EXPECT_THAT(log, Not(HasSubstr(kNewHost)));
  EXPECT_THAT(log, Not(HasSubstr(kCaching)));
  EXPECT_EQ(read_text(options_.known_hosts), cache);
}

TEST_F(SftpTest, AFailedConnectionToANewHostCachesNothing) {
  CapturedStdout out;
  EXPECT_THROW(connect("wrong password"), TransferError);
  EXPECT_THAT(out.take(), Not(HasSubstr(kCaching)));
  EXPECT_EQ(read_text(options_.known_hosts), "");
}

TEST_F(SftpTest, ConcurrentFirstConnectionsCacheTheHostOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> connected{0};
  CapturedStdout out;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, &connected] {
      if (connect_sftp("127.0.0.1", kTransferUser, kTransferPassword, options_)) ++connected;
    });
  }
  for (auto& t : threads) t.join();
  out.take();
  EXPECT_EQ(connected.load(), 4);
  EXPECT_EQ(lines_of(read_text(options_.known_hosts)).size(), 1u);
}

TEST_F(SftpTest, UploadChangesIntoTheRemotePathForEveryFile) {
  fs::create_directory(root_->path() / "audio");
  fs::permissions(root_->path() / "audio", fs::perms::all);
  ScratchDir local("sftp-local");
  std::vector<std::string> files;
  for (const char* name : {"a.mp3", "b.mp3"}) {
    write_text(local.file(name), std::string("data of ") + name);
    files.push_back(local.file(name));
  }
  for (const std::string remotepath : {"audio", "audio/", ""}) {
    SCOPED_TRACE(remotepath);
    CapturedStdout out;
    uploadSFTP("127.0.0.1", kTransferUser, kTransferPassword, files, remotepath, options_);
    std::string log = out.take();
    const fs::path dir = remotepath.empty() ? root_->path() : root_->path() / "audio";
    EXPECT_EQ(read_text(dir / "a.mp3"), "data of a.mp3");
    EXPECT_EQ(read_text(dir / "b.mp3"), "data of b.mp3");
    EXPECT_THAT(log, HasSubstr(files[1] + " uploaded to 127.0.0.1\n"));
    fs::remove(dir / "a.mp3");
    fs::remove(dir / "b.mp3");
  }
  // A remote path that is no directory, and a missing second file: the trace, nothing more.
  fs::remove(files[1]);
  CapturedStdout out;
  uploadSFTP("127.0.0.1", kTransferUser, kTransferPassword, files, "audio", options_);
  std::string log = out.take();
  EXPECT_TRUE(fs::exists(root_->path() / "audio" / "a.mp3"));
  EXPECT_THAT(log, HasSubstr("Traceback (uploadSFTP)"));
  EXPECT_THAT(log, Not(HasSubstr(files[1] + " uploaded")));
  EXPECT_THAT(log, Not(HasSubstr(kTransferPassword)));
}

TEST_F(SftpTest, FilesAreWrittenAppendedReadAndReplacedWhole) {
  auto sftp = connect();
  sftp->write("track.txt", "a\t1.5\t0\n", false);
  sftp->write("track.txt", "b\t2.5\t0\n", true);
  sftp->write("new.txt", "x\n", true);
  EXPECT_EQ(sftp->read("track.txt"), "a\t1.5\t0\nb\t2.5\t0\n");
  EXPECT_TRUE(sftp->exists("new.txt"));
  EXPECT_FALSE(sftp->exists("missing.txt"));
  sftp->replace("track.txt", "whole\n");
  EXPECT_EQ(read_text(root_->path() / "track.txt"), "whole\n");
  EXPECT_FALSE(fs::exists(root_->path() / "track.txt.part"));
  EXPECT_THROW(sftp->read("missing.txt"), TransferError);
}

// Runs last in the suite: it replaces the server by one with another host key.
TEST_F(SftpTest, ZChangedHostKeyIsRefusedEveryTime) {
  connect();  // caches the current key
  const std::string cache = read_text(options_.known_hosts);
  delete server_;
  server_ = nullptr;
  server_ = new SshTestServer(root_->path(), keys_->path() / "other_host_key");
  for (int i = 0; i < 2; ++i) {
    CapturedStdout out;
    try {
      connect();
      ADD_FAILURE() << "a changed host key was accepted";
    } catch (const TransferError& e) {
      EXPECT_THAT(e.what(), HasSubstr("does not match"));
    }
    EXPECT_THAT(out.take(), Not(HasSubstr(kNewHost)));
    EXPECT_EQ(read_text(options_.known_hosts), cache);
  }
}

}  // namespace
}  // namespace halvane
