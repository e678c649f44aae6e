// The settings load on an arbitrary config.cfg, and the write back of what loaded: a load
// either gives settings or throws SettingsError / IniError; a write of loaded settings either
// succeeds (and the file then loads again) or throws.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "settings/ini.h"
#include "settings/settings.h"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = (fuzz::scratch_dir() / "config.cfg").string();
  fuzz::write_bytes(path, text);
  Settings loaded;
  try {
    loaded = load_settings(path);
  } catch (const SettingsError&) {
    return 0;
  } catch (const IniError&) {
    return 0;
  }
  try {
    write_config(loaded, path);
  } catch (const IniError&) {
    return 0;  // a value holding a lone '%'
  } catch (const SettingsError&) {
    return 0;
  }
  try {
    const Settings again = load_settings(path);
    fuzz::require(again.email_pwd == loaded.email_pwd, "a written password reads back");
    fuzz::require(again.input_device_index == loaded.input_device_index,
                  "a written device index reads back");
  } catch (const std::exception&) {
    fuzz::require(false, "written settings load again");
  }
  (void)decode_password(text);
  long long whole = 0;
  double decimal = 0;
  (void)parse_whole(text, whole);
  (void)parse_decimal(text, decimal);
  return 0;
}
