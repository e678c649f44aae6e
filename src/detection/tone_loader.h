// Loading tones.cfg into the tone table.
//
// readtonefile() reads the tone file (a remote source first, when one is configured), warns
// once for every section header that occurs more than once, and parses it. readtones() reloads
// the table when the parsed file differs from the one last accepted: it waits (up to 120 s,
// without holding up detection) for the alert registry to be empty, then builds and stores the
// records section by section and drops records whose description left the file (only after
// every section was read). A tone set longer than the detector's 40-entry history can never be
// detected, and one with a tone below 1 Hz (0, negative, not a number) would match every block,
// silence included: either is refused with a console line and not stored. A file without a
// single tone set (empty, comments only) while sets are loaded is taken for a fault, not for "no
// tone sets any more": a warning line, and the table stays as it is. Reloads are serialised: a
// second one waits until the first has finished. updatetones() runs the responder-service sync
// when a service key is set, else readtones().
//
// Origin: every set is marked remote (ToneSet::fromRemote) when its file came from the remote
// hook or opens with the remote-origin line that the remote writers put in tones.cfg; a change
// of origin alone counts as a change of the file.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detection/tone_table.h"
#include "settings/ini.h"

namespace halvane {

class Clock;

struct LoadedToneFile {
  std::vector<std::string> sections;
  IniDocument document;
  bool remote = false;  // from a remote tone file or the responder service
};

struct ToneLoaderHooks {
  // Whether the alert registry holds no group. Defaults to "always empty".
  std::function<bool()> registry_empty;
  // A warning: message box (title, text) in desktop mode, console line otherwise.
  std::function<void(const std::string& title, const std::string& text,
                     const std::string& console_line)>
      warn;
  // Remote tone source: returns the loaded file, or nullopt to go on with the local file. A
  // throw means the remote file was fetched but is unusable: the load fails without falling
  // back to the local file.
  std::function<std::optional<LoadedToneFile>()> remote;
  // Service sync used by updatetones() when a service key is set; ends by calling readtones.
  std::function<void()> service_sync;
  // Seconds the reload waits for an empty registry, and how often it re-checks.
  double registry_wait_limit = 120.0;
  double registry_poll = 0.5;
};

class ToneLoader {
 public:
  ToneLoader(ToneTable& table, std::string tone_file, ToneLoaderHooks hooks, const Clock& clock);

  std::optional<LoadedToneFile> readtonefile();
  void readtones();
  void updatetones(bool service_key_set);

  // Why the last reload left tone sets out ("" when it loaded every section): the file could
  // not be read or parsed, held no sections, or a section could not be built. Start-up uses it
  // to say why a monitor with no tone set is not listening.
  std::string last_problem() const;

 private:
  void set_problem(std::string text);
  bool has_problem() const;

  ToneTable& table_;
  std::string tone_file_;
  ToneLoaderHooks hooks_;
  const Clock& clock_;
  std::mutex reload_mutex_;
  mutable std::mutex problem_mutex_;
  std::string problem_;
  IniDocument toneconfig_prev_;
  bool remote_prev_ = false;
};

}  // namespace halvane
