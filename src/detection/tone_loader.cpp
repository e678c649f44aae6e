/*
 * Brings the tone table in line with tones.cfg while detection goes on. updatetones starts either
 * the service sync or readtones, which gets a parsed file from readtonefile, compares it with the
 * last accepted one, waits for the alert registry to be empty and then stores the sets one by one.
 * The accepted document and its origin are remembered only after every section was built, so a
 * reload that fails or times out is tried again in full next time. One mutex serialises reloads,
 * and a second one guards the problem text.
 */
#include "detection/tone_loader.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "settings/remote_tones.h"

namespace halvane {

namespace {

constexpr const char* kWarningTitle = "tones.cfg warning";
constexpr const char* kDuplicateDescriptions =
    "One or more duplicate Descriptions was found in tones.cfg.  Please fix tones.cfg file and "
    "ensure each tone set has a different Description";

void warn(const ToneLoaderHooks& hooks, const std::string& text, const std::string& console_line) {
  if (hooks.warn) {
    hooks.warn(kWarningTitle, text, console_line);
  } else {
    say(console_line);
  }
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The exception always carries a nonzero code: ENOENT stands in when the failed open left
    // errno at 0.
    int error = errno != 0 ? errno : ENOENT;
    throw std::system_error(error, std::generic_category(), "cannot read '" + path + "'");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(EIO, std::generic_category(), "cannot read '" + path + "'");
  }
  return text.str();
}

// Warns once for every section header that occurs more than once, in order of first occurrence.
void warn_repeated_headers(const ToneLoaderHooks& hooks, const std::string& text) {
  for (const std::string& header : repeated_headers(text)) {
    std::string text_line =
        header + " found more than once in tones.cfg.  Please fix tones.cfg file";
    warn(hooks, text_line, std::string(kWarningTitle) + " - " + text_line);
  }
}

}  // namespace

ToneLoader::ToneLoader(ToneTable& table, std::string tone_file, ToneLoaderHooks hooks,
                       const Clock& clock)
    : table_(table), tone_file_(std::move(tone_file)), hooks_(std::move(hooks)), clock_(clock) {}

std::optional<LoadedToneFile> ToneLoader::readtonefile() {
  try {
    if (hooks_.remote) {
      if (auto remote = hooks_.remote()) return remote;
    }
    std::string text = read_whole_file(tone_file_);
    // Works on the raw text before parsing, so the warnings appear even when the parse then
    // throws. They also come before the comparison in readtones, so an unchanged file with a
    // repeated header warns at each reload.
    warn_repeated_headers(hooks_, text);
    LoadedToneFile loaded;
    loaded.document = IniDocument::parse(text, tone_file_);
    loaded.sections = loaded.document.sections();
    loaded.remote = has_remote_origin(text);
    say("Successfully retrieved local tone info at " + display_time(clock_.now()));
    return loaded;
  } catch (const std::exception& e) {
    print_trace("readtonefile", e);
  } catch (...) {
    print_current_trace("readtonefile");
  }
  return std::nullopt;
}

void ToneLoader::readtones() {
  // One reload at a time. On the main-loop thread the wait for a running reload keeps the loop
  // cycling instead of blocking it.
  std::unique_lock<std::mutex> reload(reload_mutex_, std::defer_lock);
  if (on_main_loop_thread()) {
    while (!reload.try_lock()) {
      // The lock is not held here, so leaving releases nothing and the running reload is not
      // disturbed.
      if (stop_requested()) return;
      wait_sec(hooks_.registry_poll);
    }
  } else {
    reload.lock();
  }

  // Has to be cleared before each attempt: the handler at the end keeps a text that is already
  // set, so an old one would hide the new cause.
  set_problem("");
  try {
    auto loaded = readtonefile();
    if (!loaded) {
      set_problem(tone_file_ + " could not be read or parsed (see the trace above)");
      throw std::runtime_error("no tone file could be loaded");
    }
    if (loaded->sections.empty()) {
      set_problem(tone_file_ + " holds no tone set sections");
      if (const std::size_t in_use = table_.size(); in_use > 0) {
        say(Severity::warning, "WARNING: " + tone_file_ + " holds no tone set - keeping the " +
                                   std::to_string(in_use) + " tone sets in use");
        return;
      }
    }

    if (loaded->document == toneconfig_prev_ && loaded->remote == remote_prev_) {
      say("tone config is unchanged");
      toneconfig_prev_ = std::move(loaded->document);
      return;
    }

    say("tone config has changed & will now be updated");
    auto registry_empty = [this] { return !hooks_.registry_empty || hooks_.registry_empty(); };
    const double t0 = clock_.monotonic();
    if (!registry_empty()) {
      say("an alert is active - waiting to update tone config at " + format_decimal(clock_.now()));
    }
    while (!registry_empty() && clock_.monotonic() - t0 < hooks_.registry_wait_limit) {
      if (stop_requested()) return;
      wait_sec(hooks_.registry_poll);
    }
    // Giving up leaves toneconfig_prev_ as it was, so the next reload still sees a change and
    // starts a new wait.
    if (clock_.monotonic() - t0 >= hooks_.registry_wait_limit) {
      say("timed out at " + format_decimal(clock_.now()) +
          " trying to update tones due to active alerts - will try again at next update "
          "interval");
      return;
    }
    say("no alerts active - updating tone config at " + format_decimal(clock_.now()));

    std::set<std::string> seen;
    std::set<std::string> stored;
    std::set<std::string> refused;
    bool duplicate = false;
    for (const auto& section : loaded->sections) {
      ToneSet record;
      try {
        record = build_tone_set(loaded->document, section);
        record.fromRemote = loaded->remote;
      } catch (const std::exception& e) {
        set_problem("section [" + section + "] of " + tone_file_ + ": " + e.what());
        throw;
      }
      // Descriptions are compared after clean_description, so "Eng.1" and "Eng/1" both become
      // "Eng_1" and count as duplicates.
      if (!seen.insert(record.description).second) duplicate = true;
      // One entry stands for 0.2 s. An 8 s long tone gives 40 entries and just fits; A and B tones
      // of 4 s each with a 0.2 s gap give 20 + 1 + 20 = 41 and are refused.
      if (record.toneArray.size() > kHistoryLength) {
        say("tone set " + record.description + " is longer than the " +
            std::to_string(kHistoryLength) + "-block history (" +
            std::to_string(record.toneArray.size()) +
            " entries) and can never be detected - skipped");
        refused.insert(record.description);
        continue;
      }
      if (const auto tone = tone_below_lowest(record)) {
        say("tone set " + record.description + " has a tone of " + format_decimal(*tone) +
            " Hz, which would match every block - skipped");
        refused.insert(record.description);
        continue;
      }
      // The description is copied before the next line moves the record away. Storing happens
      // inside the loop, so when a later section throws, the sets stored so far stay and nothing
      // is removed.
      stored.insert(record.description);
      table_.store(std::move(record));
    }

    // Every section was read: the table now mirrors the file, so tone sets that left it (or
    // were refused above) stop being detected.
    for (const auto& description : table_.remove_except(stored)) {
      // A refused set was reported above and is still in the file, so the "no longer in tones.cfg"
      // line would be wrong for it.
      if (refused.count(description) == 0) {
        say("tone set " + description + " is no longer in tones.cfg - removed");
      }
    }
    if (duplicate) {
      warn(hooks_, kDuplicateDescriptions,
           std::string(kWarningTitle) + " - " + kDuplicateDescriptions);
    }
    // Only the document is moved out; loaded->sections is still intact for the test below.
    toneconfig_prev_ = std::move(loaded->document);
    remote_prev_ = loaded->remote;
    if (!loaded->sections.empty() && stored.empty()) {
      set_problem("no tone set in " + tone_file_ + " can be detected (see the lines above)");
    }
  } catch (const std::exception& e) {
    // Keeps the more exact text set before the throw, such as the one naming the section.
    if (!has_problem()) set_problem(tone_file_ + ": " + e.what());
    print_trace("readtones", e);
  } catch (...) {
    print_current_trace("readtones");
  }
}

// The problem text has its own mutex because a reload can hold reload_mutex_ for minutes, and
// last_problem() must not wait that long.
void ToneLoader::set_problem(std::string text) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(text);
}

bool ToneLoader::has_problem() const {
  std::lock_guard lock(problem_mutex_);
  return !problem_.empty();
}

std::string ToneLoader::last_problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

void ToneLoader::updatetones(bool service_key_set) {
  if (!(service_key_set && hooks_.service_sync)) {
    readtones();
    return;
  }
  try {
    hooks_.service_sync();
  } catch (const std::exception& e) {
    print_trace("updatetones", e);
  } catch (...) {
    print_current_trace("updatetones");
  }
}

}  // namespace halvane
