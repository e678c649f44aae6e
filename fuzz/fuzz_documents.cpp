// The documents the pages send: the settings document applied to the settings, the tone
// document turned into a tone file (and back), and tone file names from the pages. Bad input
// must end in an exception that the page call answers with, never in a crash; a tone file made
// from a document must read back as the same document.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "ui/documents.h"

using halvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    halvane::Settings settings;
    halvane::apply_settings_document(text, settings);
  } catch (const std::exception&) {
  }
  try {
    const halvane::IniDocument tones =
        halvane::tones_from_document(text, [](const std::string&) {});
    const std::string document = halvane::tone_document(tones);
    const halvane::IniDocument again =
        halvane::tones_from_document(document, [](const std::string&) {});
    require(halvane::tone_document(again) == document, "a tone document survives a round trip");
  } catch (const std::exception&) {
  }
  try {
    const std::filesystem::path name(halvane::confined_file_name(text));
    require(!name.empty() && name.is_relative(), "a confined name is relative");
    for (const auto& part : name) require(part != "..", "a confined name does not climb out");
  } catch (const std::exception&) {
  }
  return 0;
}
