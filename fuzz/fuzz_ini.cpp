// The INI reader on arbitrary text: parsing, every lookup with interpolation, and writing.
// A document that parses must write out as text that parses back to an equal document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "settings/ini.h"

using halvane::IniDocument;
using halvane::IniError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IniDocument doc;
  try {
    doc = IniDocument::parse(text, "fuzz.cfg");
  } catch (const IniError&) {
    return 0;
  }
  for (const std::string& section : doc.sections()) {
    for (const std::string& key : doc.keys(section)) {
      try {
        (void)doc.get(section, key);
      } catch (const IniError&) {
      }
    }
  }
  const std::string written = doc.to_string();
  IniDocument again;
  try {
    again = IniDocument::parse(written, "written.cfg");
  } catch (const IniError&) {
    halvane::fuzz::require(false, "a written document parses again");
  }
  halvane::fuzz::require(again == doc, "a written document reads back equal");
  halvane::fuzz::require(again.to_string() == written, "writing is stable");
  return 0;
}
