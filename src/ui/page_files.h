// Which files on the station's disk the page calls may open.
//
// The tone editor loads and saves tone files that the operator names, as paths relative to the
// working directory. The settings files that hold secrets are never among them: config.cfg,
// redundant.cfg and remote.cfg are refused under any spelling of the name (letter case, "./",
// a folder in front) and through a symbolic or hard link under another name, and so is any file
// that holds one of their secret keys (the passwords, the service key, the remote file's DES
// key). A name whose real path leaves the working directory, through ".." or a symbolic link,
// is refused as well.
//
// An e-mail sent from a page may carry one recording: a file directly in the recordings folder
// after symbolic links are followed. Any other attachment is refused.
//
// Every refusal throws DocumentError with a text for the page; nothing has been read or written
// then.
#pragma once

#include <string>
#include <vector>

#include "settings/ini.h"

namespace halvane {

// The names of the settings files that hold secrets, config.cfg first under `config_path`.
std::vector<std::string> secret_settings_files(const std::string& config_path);

// A tone file name from a page, checked as above against `secret_files`; returns it unchanged.
std::string page_tone_file(const std::string& name, const std::vector<std::string>& secret_files);

// Throws when a document read for (or about to be replaced by) the tone editor holds one of
// the secret keys in any section.
void refuse_secret_keys(const IniDocument& document, const std::string& name);

// The attachment of a page's e-mail: "" (none) stays "", anything else must be a regular file
// directly in `audio_dir`; returns its real path.
std::string page_mail_attachment(const std::string& attach, const std::string& audio_dir);

}  // namespace halvane
