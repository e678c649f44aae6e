// The pre-alert id of one page, as it becomes known.
//
// The pre-alert at the responder service runs beside the page's recording and deliveries, so its
// id can arrive after the page has joined a group, even after the group was delivered. A
// PrealertId is one handle shared by every copy of the page's entry. It is settled from the
// start (a known id, or none: the number 0) or pending until the pre-alert settles it once, with
// its id or with none; later settles change nothing. The audio alert waits for it, bounded;
// console lines show what is known when they are written (0 while pending). Two ids are equal
// when they share the handle, or when both are settled with the same value. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace halvane {

class PrealertId {
 public:
  // Settled: none.
  PrealertId() = default;
  // Settled: `id` (nullopt is none).
  PrealertId(std::optional<std::string> id);  // NOLINT: an entry's id as it was written
  PrealertId(std::nullopt_t) {}               // NOLINT: none, as an entry writes it
  // Not yet known; settle() makes it known.
  static PrealertId pending();

  // The first settle decides the id and wakes every wait; later ones are ignored.
  void settle(std::optional<std::string> id) const;
  bool settled() const;
  // The id when settled with one; nullopt while pending or when none.
  std::optional<std::string> known() const;
  // Waits up to `seconds` of real time for the id to be settled, then answers as known().
  std::optional<std::string> wait(double seconds) const;

  friend bool operator==(const PrealertId& a, const PrealertId& b);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvane
