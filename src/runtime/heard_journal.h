// The tones heard with no tone set, kept in the page journal once there is one.
//
// JournalHeardStore is the HeardStore over the journal's heard rows; a row that cannot be
// written costs a console line, never the detection. heard_store() picks it when the journal
// is open and carries over, once, what ./heard.log (and heard.log.1) held from before: the
// entries go into the journal in one transaction, oldest first, and the files are then renamed
// to <name>.carried, so a later start finds nothing to carry. Without a journal the entries
// stay in heard.log (HeardFile).
#pragma once

#include <memory>
#include <string>

#include "delivery/journal.h"
#include "detection/heard_log.h"

namespace halvane {

class JournalHeardStore : public HeardStore {
 public:
  explicit JournalHeardStore(Journal& journal) : journal_(journal) {}
  void record(const Heard& heard) override;
  std::vector<Heard> recent(std::size_t limit) const override;

 private:
  Journal& journal_;
};

// Moves the entries of `path` and `path`.1 into the journal; returns how many. Throws
// JournalError when they could not be written (the files are left as they were then).
std::size_t carry_over_heard_log(Journal& journal, const std::string& path = "heard.log");

// The journal's store when `journal` is not null (after carrying heard.log over), else the file.
std::unique_ptr<HeardStore> heard_store(Journal* journal, const std::string& path = "heard.log");

}  // namespace halvane
