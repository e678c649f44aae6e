/*
 * Judges files by their resolved paths and their content, not just by the name a page sent. A tone
 * file name is resolved first and then tested by name, by folder and by file identity;
 * refuse_secret_keys tests the parsed document, which catches a copy of a settings file under a
 * new name. Relative names are taken from the working directory at the time of the call.
 */
#include "ui/page_files.h"

#include <algorithm>
#include <filesystem>

#include "ui/documents.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

// The keys whose values are secrets, in config.cfg, redundant.cfg and remote.cfg.
const char* const kSecretKeys[] = {"email_pwd",      "upload_ftp_password", "gui_password",
                                   "vantry_api_key", "ftp_password",        "key"};

// symlink_status describes the link itself; status would follow it and report the target's type.
bool is_link(const fs::path& path) {
  std::error_code ec;  // a path that is not there is no link
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// The real path of `path`, with the part that does not exist yet taken as written; a link
// whose target does not exist yet is followed too (a save would create the target).
fs::path real_path(const fs::path& path, const std::string& name) {
  std::error_code ec;
  fs::path real = fs::absolute(path, ec);
  for (int links = 0; !ec && links < 40; ++links) {
    // This resolves the part of the path that exists, but leaves a link with a missing target in
    // place, so such a link is followed by hand below. With /w/a.cfg linked to new/b.cfg, the next
    // round starts from /w/new/b.cfg.
    real = fs::weakly_canonical(real, ec);
    if (ec || !is_link(real)) break;
    const fs::path target = fs::read_symlink(real, ec);
    real = target.is_absolute() ? target : real.parent_path() / target;
  }
  // Still a link after 40 rounds means unresolved, so it fails like any other error.
  if (!ec && is_link(real)) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (ec) throw DocumentError("\"" + name + "\" cannot be checked: " + ec.message());
  return real;
}

bool inside(const fs::path& real, const fs::path& folder) {
  const fs::path relative = real.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

std::vector<std::string> secret_settings_files(const std::string& config_path) {
  return {config_path, "redundant.cfg", "remote.cfg"};
}

std::string page_tone_file(const std::string& name, const std::vector<std::string>& secret_files) {
  confined_file_name(name);
  const auto refused = [&name](const std::string& why) {
    return DocumentError("tone file \"" + name + "\" refused: " + why);
  };
  const fs::path real = real_path(name, name);
  // Compares the last part of the name, as written and after links, so the rule holds in every
  // folder and also for a file that does not exist yet.
  for (const std::string& file : secret_files) {
    const std::string secret = ini_lower(fs::path(file).filename().string());
    if (ini_lower(fs::path(name).filename().string()) == secret ||
        ini_lower(real.filename().string()) == secret) {
      throw refused("the settings files cannot be opened in the tone editor");
    }
  }
  if (!inside(real, real_path(fs::current_path(), "."))) {
    throw refused("it leads out of Halvane's folder");
  }
  std::error_code ec;
  if (!fs::exists(real, ec)) return name;
  for (const std::string& file : secret_files) {
    // Compares the files themselves, which finds hard links that path resolution cannot see. A
    // comparison that fails counts as no match.
    if (fs::equivalent(real, file, ec) && !ec) {
      throw refused("it is another name of " + file);
    }
  }
  return name;
}

void refuse_secret_keys(const IniDocument& document, const std::string& name) {
  for (const std::string& section : document.sections()) {
    for (const char* key : kSecretKeys) {
      if (document.has_key(section, key)) {
        throw DocumentError("tone file \"" + name + "\" refused: it holds settings, not tone sets");
      }
    }
  }
}

std::string page_mail_attachment(const std::string& attach, const std::string& audio_dir) {
  if (attach.empty()) return attach;
  const auto refused = [&attach]() {
    return DocumentError("attachment \"" + attach +
                         "\" refused: only recordings in the audio folder can be attached");
  };
  // System calls read a path only up to the first NUL, so the file checked would not be the one
  // the full string names.
  if (attach.find('\0') != std::string::npos) throw refused();
  std::error_code ec;
  const fs::path real = fs::canonical(attach, ec);
  if (ec) throw refused();
  const fs::path folder = fs::canonical(audio_dir, ec);
  // The parent must equal the folder, not merely start with it: a recording in a subfolder is
  // refused.
  if (ec || real.parent_path() != folder || !fs::is_regular_file(real, ec)) throw refused();
  return real.string();
}

}  // namespace halvane
