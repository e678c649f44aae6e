// Shared pieces of the redundancy tests: shared files kept in memory (with failures on
// demand), a mailer that records what it was asked to send, and a fixed clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery/mail.h"
#include "delivery/transfer_error.h"
#include "redundancy/shared_files.h"

namespace halvane::test {

// Replaces shared files and mail with objects in memory that tests can fill, inspect and make
// fail. The state is in MemoryStore; MemoryFiles is a thin handle on it through a shared_ptr, so
// contents, counters and failure settings outlive the handles that the code under test creates and
// drops. RecordingMailer keeps the mails in the order in which they were sent.
struct MemoryStore {
  std::map<std::string, std::string> files;
  bool ftp = true;
  // When set, fetch (or replace) throws a TransferError of this stage.
  std::optional<TransferError::Stage> fetch_fails, replace_fails;
  int fetches = 0, replaces = 0;
};

class MemoryFiles : public SharedFiles {
 public:
  explicit MemoryFiles(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}
  BoundedLines fetch(const std::string& name) override {
    ++store_->fetches;
    // The call is counted before the failure is thrown, so refused fetches show in the counter as
    // well.
    if (store_->fetch_fails) throw TransferError(*store_->fetch_fails, "fetch refused");
    auto it = store_->files.find(name);
    if (it == store_->files.end()) throw TransferError(TransferError::Stage::Transfer, "missing");
    return split_bounded(it->second);
  }
  void replace(const std::string& name, const std::string& content) override {
    ++store_->replaces;
    // Thrown before the assignment, so a refused replace leaves the old content whole.
    if (store_->replace_fails) throw TransferError(*store_->replace_fails, "store refused");
    store_->files[name] = content;
  }
  void append(const std::string& name, const std::string& line) override {
    // Creates the file when it is absent. Appending is not counted and ignores the failure
    // settings.
    store_->files[name] += line;
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    store_->files[tone_file] = "";
    // The tone file is emptied in any case, but an instance file that exists keeps its check-ins.
    // True means that the instance file was created by this call.
    if (hlv_file.empty() || store_->files.count(hlv_file)) return false;
    store_->files[hlv_file] = "";
    return true;
  }
  bool ftp() const override { return store_->ftp; }

 private:
  std::shared_ptr<MemoryStore> store_;
};

struct SentMail {
  std::string to, subject, body;
};

class RecordingMailer : public Mailer {
 public:
  MailResult mail(const std::string& to, const std::string& subject, const std::string& body,
                  const std::string&) override {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.push_back({to, subject, body});
    return {MailOutcome::sent, "sent"};
  }
  std::vector<SentMail> sent() const {
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy made under the lock, so the caller can read it while another thread sends
    // mail.
    return sent_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<SentMail> sent_;
};

}  // namespace halvane::test
