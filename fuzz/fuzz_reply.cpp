// The responder service's replies: an arbitrary body returned with status 200 goes through the
// failed-reply rule, the pre-alert id extraction and the whole tone sync (pager groups written
// to tones.cfg, the polling interval to config.cfg), and the tone file the sync wrote is loaded.
// Nothing may crash; a reply that is not JSON or lacks members only fails the call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "detection/tone_loader.h"
#include "detection/tone_table.h"
#include "fuzz_support.h"
#include "responder/service_client.h"
#include "responder/tone_sync.h"
#include "settings/settings.h"

using namespace halvane;

namespace {

class CannedTransport final : public QueryTransport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  HttpReply post(const std::string&, const std::vector<std::string>&) override {
    return {200, body_};
  }

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string tone_file = (fuzz::scratch_dir() / "tones.cfg").string();
  const std::string config_file = (fuzz::scratch_dir() / "config.cfg").string();
  fuzz::write_bytes(tone_file, "");
  fuzz::write_bytes(config_file, "[Section1]\nupdate_interval = 1\n");
  publish_settings(Settings{});

  RetryWaits waits;
  waits.wait = [](double) {};
  waits.stopped = [] { return true; };
  auto client =
      std::make_shared<const ResponderClient>(std::make_shared<CannedTransport>(body), "", waits);

  try {
    const auto reply = client->run_query("query {}", "key");
    (void)reply_failed(reply);
    (void)reply_text(reply);
  } catch (const std::exception&) {
    // a 200 reply that is not JSON reaches the caller
  }
  (void)client->Vantry_prealert("group", "", 1700000000.0, "key");

  static const fuzz::StillClock clock;
  ToneTable table;
  ToneLoaderHooks hooks;
  hooks.warn = [](const std::string&, const std::string&, const std::string&) {};
  ToneLoader loader(table, tone_file, hooks, clock);
  ToneSync sync(client, tone_file, ConfigFile{config_file, {}}, [&loader] { loader.readtones(); });
  sync.vantry_updatetones();
  return 0;
}
