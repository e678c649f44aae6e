// The JSON documents that the settings and tone pages exchange, and the encrypted tone file.
//
// Settings document: one member per section of config.cfg in file order, each an object of
// option (lower case) to raw value text; as sent, the secrets (email_pwd, upload_ftp_password,
// gui_password and the service key vantry_api_key) are blanked and Section1 ends with "Input
// Devices" and "Output Devices". As received, the keys of Section1 are read one after the other
// in a fixed order and each takes effect as it is read: a missing key, a value that does not
// convert or a tone_offset out of range (settings.h) stops there, with the keys before it
// applied. A blank secret keeps the stored one; the service key "none" removes it.
// allow_remote_commands is read when present (a document from an older page lacks it) and
// update_interval is raised to its floor with a line.
//
// Tone document: one member per section of a tone file, each an object of field to value.
// Saved sections are put in order (Tone<N> by N, then Longtone<N> by N); a name that does not
// read back to itself (Tone500, Tone01, longtone3) refuses the whole save.
//
// Encrypted tone files: DES in ECB mode under an 8-byte ASCII key, the plain text padded with
// ';' to a multiple of 8 bytes (the filler reads as a comment line).
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/ini.h"

namespace halvane {

struct Settings;

class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refused value: the key (for the page to show the reason beside its field) and the reason.
// what() is "key: reason".
class SettingRefused : public DocumentError {
 public:
  SettingRefused(std::string key, std::string reason)
      : DocumentError(key + ": " + reason), key_(std::move(key)), reason_(std::move(reason)) {}
  const std::string& key() const { return key_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string key_;
  std::string reason_;
};

std::string settings_document(const IniDocument& config, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs);

// Applies the received document to `settings` key by key; throws DocumentError at the first key
// that is missing, does not convert or is out of range (the earlier keys stay applied). The GUI
// password is read last and only when present.
void apply_settings_document(const std::string& data, Settings& settings);

// Every key of a received document that apply_settings_document would refuse, in its reading
// order (a missing key, a value that is neither text nor number, a value setting_problem
// refuses). Throws DocumentError when the document is not JSON or has no Section1.
std::vector<SettingRefused> settings_document_problems(const std::string& data);

std::string tone_document(const IniDocument& tones);

// The section names of a received tone document in save order; throws DocumentError when the
// names do not allow it.
std::vector<std::string> tone_section_order(const std::vector<std::string>& names);

// Builds the tone file. `log` receives the lines written while building it. Throws
// DocumentError (bad names, a value that is neither text nor number) or IniError (a lone '%').
IniDocument tones_from_document(const std::string& data,
                                const std::function<void(const std::string&)>& log);

// A key typed in the tone editor is valid when it is exactly 8 bytes, all ASCII (8 characters).
// The cipher itself is settings/tone_cipher.h, shared with the remote tone file.
bool valid_editor_key(const std::string& key);

// A tone file name from a page, confined to the working directory: relative, no "..", not
// empty. Throws DocumentError with a clear text otherwise.
std::string confined_file_name(const std::string& name);

}  // namespace halvane
