#include "ui/page_calls.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "base/workers.h"
#include "detection/detector.h"
#include "detection/heard_log.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/tone_cipher.h"
#include "ui/documents.h"
#include "ui/page_files.h"

namespace halvane {

using nlohmann::json;

namespace {

const char* const kDecryptionError = "Decryption Error";
const char* const kKeyLength = "Key Length Incorrect - Must be Exactly 8 Characters";
const char* const kCheckKey = "Error Decrypting File - Please Check Key";

std::string arg_text(const json& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) {
    throw std::invalid_argument(std::string(what) + " must be text");
  }
  return args[i].get<std::string>();
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
  return out.str();
}

// The last `limit` bytes of a file at most, from the start of a line when it is cut.
std::string read_tail(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto size = static_cast<size_t>(in.tellg());
  // One byte before the cut as well, to see whether the cut falls on a line start.
  const bool cut = size > limit;
  const size_t from = cut ? size - limit - 1 : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(size - from, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (cut) {
    const auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return text;
}

// A piece of the log for the Log page, as the header describes; at most `max_lines` lines
// (the last ones) when that is above 0.
json log_piece(const std::string& path, long long from, size_t limit, size_t max_lines) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto size = static_cast<long long>(in.tellg());
  bool restart = from < 0 || from > size || size - from > static_cast<long long>(limit);
  long long start = restart ? std::max(0LL, size - static_cast<long long>(limit) - 1) : from;
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (restart && start > 0) {
    // From the first line start after the byte before the cut.
    const auto newline = text.find('\n');
    const size_t skip = newline == std::string::npos ? text.size() : newline + 1;
    text.erase(0, skip);
    start += static_cast<long long>(skip);
  }
  // A line still being written waits for the next piece.
  const auto last = text.rfind('\n');
  text.resize(last == std::string::npos ? 0 : last + 1);
  if (max_lines > 0 && !text.empty()) {
    // The start of the max_lines-th line from the end; what lies before it is left out.
    size_t at = text.size() - 1, lines = 0;
    while (at > 0 && lines < max_lines) {
      if (text[--at] == '\n') ++lines;
    }
    if (lines == max_lines) {
      text.erase(0, at + 1);
      start += static_cast<long long>(at + 1);
      restart = true;
    }
  }
  return {
      {"file", path}, {"offset", start},      {"next", start + static_cast<long long>(text.size())},
      {"size", size}, {"restarted", restart}, {"text", text}};
}

// Writes a file another party reads: a temporary name beside it, then the rename.
void write_replacing(const std::string& path, const std::string& bytes) {
  write_file_atomically_or_throw(path, bytes);
}

// A tone file to load must exist: an editor showing no sets for a mistyped name would save
// an empty file over nothing the operator meant.
void require_tone_file(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    throw std::runtime_error(file + " does not exist" + (ec ? " (" + ec.message() + ")" : "") +
                             "; no tone sets loaded");
  }
}

// Whether `file` holds tone sets as read with `key`. A file that exists but cannot be read that
// way counts as holding some: what it holds cannot be ruled out.
bool holds_tone_sets(const std::string& file, const std::string& key) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return false;
  try {
    std::string text = read_bytes(file);
    if (!key.empty()) text = des_ecb_decrypt(text, key);
    return !IniDocument::parse(text, file).sections().empty();
  } catch (const std::exception&) {
    return true;
  }
}

size_t utf8_length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

class Calls {
 public:
  explicit Calls(PageCallHooks hooks)
      : h_(std::move(hooks)), secret_files_(secret_settings_files(h_.config.path)) {
    if (!h_.start_worker) {
      // Owned by the table's calls: destroying the table joins them (at most 2 s).
      auto workers = std::make_shared<WorkerSet>("page calls");
      h_.start_worker = [workers](std::function<void()> work) {
        workers->start("page call", std::move(work));
      };
    }
  }

  void add_to(CallTable& table) {
    auto self = std::make_shared<Calls>(*this);
    auto bind = [&table, self](const char* name, void (Calls::*method)(const json&, const Reply&)) {
      table.add(name, [self, method](const json& args, const Reply& reply) {
        ((*self).*method)(args, reply);
      });
    };
    bind("pass_freq", &Calls::pass_freq);
    bind("pass_max_audio_level", &Calls::pass_max_audio_level);
    bind("send_log_data", &Calls::send_log_data);
    bind("send_log_since", &Calls::send_log_since);
    bind("send_history", &Calls::send_history);
    bind("resend_page", &Calls::resend_page);
    bind("check_config_json", &Calls::check_config_json);
    bind("send_version", &Calls::send_version);
    bind("pass_squelch_slider_level", &Calls::pass_squelch_slider_level);
    bind("update_squelch_slider_level", &Calls::update_squelch_slider_level);
    bind("update_audio_input_device", &Calls::update_audio_input_device);
    bind("update_audio_output_device", &Calls::update_audio_output_device);
    bind("send_audio_files", &Calls::send_audio_files);
    bind("test_func", &Calls::test_func);
    bind("send_config_json", &Calls::send_config_json);
    bind("receive_config_json", &Calls::receive_config_json);
    bind("send_tones_json", &Calls::send_tones_json);
    bind("receive_tones_json", &Calls::receive_tones_json);
    bind("tone_offset_advice", &Calls::tone_offset_advice);
    bind("update_tone_offset", &Calls::update_tone_offset);
    bind("measure_tone", &Calls::measure_tone);
    bind("suggest_squelch", &Calls::suggest_squelch);
    bind("send_heard", &Calls::send_heard);
    bind("reset_tones", &Calls::reset_tones);
    bind("mail", &Calls::mail);
    bind("exit", &Calls::exit);
    bind("health_state", &Calls::health_state);
    bind("test_page", &Calls::test_page);
    bind("tone_set_names", &Calls::tone_set_names);
  }

 private:
  // Runs `work` off the loop and answers with its result (or its failure).
  void off_loop(const Reply& reply, std::function<json()> work) {
    h_.start_worker([reply, work = std::move(work)] {
      try {
        reply.result(work());
      } catch (const std::exception& e) {
        print_trace("page call", e);
        reply.error(e.what());
      }
    });
  }

  // The decryption message box, then the page's call fails with the same text.
  void warn_then_fail(const Reply& reply, const std::string& text) {
    auto box = h_.message_box;
    h_.start_worker([box, reply, text] {
      if (box) box(kDecryptionError, text, std::string(kDecryptionError) + " " + text);
      reply.error(text);
    });
  }

  void pass_freq(const json&, const Reply& reply) { reply.result(h_.freq()); }

  void pass_max_audio_level(const json&, const Reply& reply) {
    reply.result(std::to_string(h_.max_audio_level()));
  }

  // The log can be many megabytes: it is read, and its answer built, on a worker.
  void send_log_data(const json&, const Reply& reply) {
    const std::string path = h_.log_file();
    const size_t limit = h_.log_answer_limit;
    off_loop(reply, [path, limit] { return json(read_tail(path, limit)); });
  }

  // offset (-1 for the end of the log), optionally the log file that offset is in and the
  // most lines wanted: a piece as the header describes, read on a worker. Another file than the
  // one in use starts over; a piece of more lines than wanted keeps the last ones and says it
  // started over.
  void send_log_since(const json& args, const Reply& reply) {
    if (args.empty() || !args[0].is_number_integer()) {
      throw std::invalid_argument("send_log_since takes a byte offset (-1 for the end)");
    }
    const std::string path = h_.log_file();
    const bool same_file = args.size() < 2 || !args[1].is_string() ||
                           args[1].get<std::string>().empty() || args[1] == path;
    const long long from = same_file ? args[0].get<long long>() : -1;
    const size_t max_lines =
        args.size() > 2 && args[2].is_number_integer() && args[2] > 0 ? args[2].get<size_t>() : 0;
    const size_t limit = h_.log_piece_limit;
    off_loop(reply,
             [path, from, limit, max_lines] { return log_piece(path, from, limit, max_lines); });
  }

  // The newest pages (at most the number given, 200 without one), read on a worker.
  void send_history(const json& args, const Reply& reply) {
    size_t limit = 200;
    if (!args.empty() && args[0].is_number_integer() && args[0].get<long long>() >= 0) {
      limit = std::min<size_t>(args[0].get<size_t>(), 2000);
    }
    const HistorySource source = h_.history;
    const std::string audio_dir = h_.audio_dir;
    off_loop(reply, [source, audio_dir, limit] {
      const std::vector<HistoryPage> pages = source.recent_pages
                                                 ? source.recent_pages(limit)
                                                 : history_from_recordings(audio_dir, limit);
      return history_document(pages, static_cast<bool>(source.resend));
    });
  }

  void resend_page(const json& args, const Reply& reply) {
    if (args.empty() || !args[0].is_number_integer()) {
      throw std::invalid_argument("resend_page takes the page's id");
    }
    auto resend = h_.history.resend;
    if (!resend) {
      reply.error("resending needs the page journal, which this station does not keep");
      return;
    }
    const auto id = args[0].get<std::int64_t>();
    off_loop(reply, [resend, id] { return json(resend(id)); });
  }

  // The settings document as the page would save it: [[key, reason], ...] for every refused
  // value, [] when all are taken.
  void check_config_json(const json& args, const Reply& reply) {
    json problems = json::array();
    for (const SettingRefused& p :
         settings_document_problems(arg_text(args, 0, "the settings document"))) {
      problems.push_back(json::array({p.key(), p.reason()}));
    }
    reply.result(problems);
  }

  void send_version(const json&, const Reply& reply) {
    auto s = current_settings();
    reply.result(json::array({h_.version,
                              s->instance_id + " Port " + std::to_string(s->gui_remote_access_port),
                              !s->vantry_api_key.empty()}));
  }

  void pass_squelch_slider_level(const json&, const Reply& reply) {
    auto s = current_settings();
    const DeviceDiscovery d = h_.devices();
    auto name_of = [](const std::map<int, std::string>& names, long long index) {
      const auto found = names.find(static_cast<int>(index));
      return found != names.end() ? found->second : std::string();
    };
    std::string table;
    for (const auto& [index, name] : d.inv_output_device_indices) {
      table += (table.empty() ? "" : ", ") + std::to_string(index) + ": " + name;
    }
    say("output devices {" + table + "}");
    const std::string output = name_of(d.inv_output_device_indices, s->output_device_index);
    say("output device " + output);
    reply.result(json::array({std::to_string(s->audio_threshold), d.input_devices, d.output_devices,
                              name_of(d.inv_input_device_indices, s->input_device_index), output}));
  }

  void update_squelch_slider_level(const json& args, const Reply& reply) {
    long long level = 0;
    if (args.empty()) throw std::invalid_argument("no squelch level given");
    if (args[0].is_number_integer()) {
      level = args[0].get<long long>();
    } else if (args[0].is_number_float() &&
               args[0].get<double>() == static_cast<long long>(args[0].get<double>())) {
      level = static_cast<long long>(args[0].get<double>());
    } else if (!args[0].is_string() || !parse_whole(args[0].get<std::string>(), level)) {
      throw std::invalid_argument("the squelch level must be a whole number");
    }
    if (const std::string problem = setting_problem("audio_threshold", std::to_string(level));
        !problem.empty()) {
      throw std::invalid_argument(problem);
    }
    update_settings([level](Settings& s) { s.audio_threshold = level; });
    h_.config.write(*current_settings());
    reply.result(nullptr);
  }

  void update_device(bool input, const json& args, const Reply& reply) {
    const std::string name = arg_text(args, 0, "the device name");
    const DeviceDiscovery d = h_.devices();
    auto s = current_settings();
    long long index = input ? s->input_device_index : s->output_device_index;
    const auto& names = input ? d.input_devices : d.output_devices;
    const auto& indices = input ? d.input_device_indices : d.output_device_indices;
    for (const std::string& candidate : names) {
      if (candidate == name) index = indices.at(candidate);
    }
    if (!h_.change_device(input, static_cast<int>(index))) {
      reply.error("the settings could not be saved; the device was not changed");
      return;
    }
    reply.result(nullptr);
  }
  void update_audio_input_device(const json& args, const Reply& reply) {
    update_device(true, args, reply);
  }
  void update_audio_output_device(const json& args, const Reply& reply) {
    update_device(false, args, reply);
  }

  void send_audio_files(const json&, const Reply& reply) {
    json names = json::array();
    for (const auto& entry : std::filesystem::directory_iterator(h_.audio_dir)) {
      names.push_back(entry.path().filename().string());
    }
    reply.result(names.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void test_func(const json& args, const Reply& reply) {
    const json value = args.empty() ? json(nullptr) : args[0];
    say(value.is_string() ? value.get<std::string>() : value.dump());
    reply.result(nullptr);
  }

  void send_config_json(const json&, const Reply& reply) {
    const IniDocument config = IniDocument::read_file(h_.config.path, /*missing_ok=*/true);
    const DeviceDiscovery d = h_.devices();
    reply.result(settings_document(config, d.input_devices, d.output_devices));
  }

  void receive_config_json(const json& args, const Reply& reply) {
    const std::string data = arg_text(args, 0, "the settings document");
    // Checked whole first: a refused value changes nothing.
    if (const auto problems = settings_document_problems(data); !problems.empty()) {
      throw problems.front();
    }
    std::exception_ptr failure;
    update_settings([&](Settings& s) {
      try {
        apply_settings_document(data, s);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    h_.config.write(*current_settings());
    auto reload = h_.reload_tones;
    off_loop(reply, [reload] {
      if (reload) reload();
      return json(nullptr);
    });
  }

  void send_tones_json(const json& args, const Reply& reply) {
    const std::string file = page_tone_file(arg_text(args, 0, "the tone file name"), secret_files_);
    const std::string key = arg_text(args, 1, "the key");
    // The service key itself stays on the settings page; the page learns only whether one is
    // set.
    const bool key_set = !current_settings()->vantry_api_key.empty();
    if (key.empty()) {
      require_tone_file(file);
      const IniDocument tones = IniDocument::read_file(file);
      refuse_secret_keys(tones, file);
      reply.result(json::array({tone_document(tones), key_set}));
      return;
    }
    say(std::to_string(utf8_length(key)));
    if (!valid_editor_key(key)) {
      warn_then_fail(reply, kKeyLength);
      return;
    }
    require_tone_file(file);
    try {
      const std::string plain = des_ecb_decrypt(read_bytes(file), key);
      write_replacing(h_.scratch_file, plain);
    } catch (const std::exception& e) {
      print_trace("send_tones_json", e);
      reply.error(file + " cannot be decrypted: " + e.what());
      return;
    }
    std::optional<IniDocument> tones;
    try {
      tones = IniDocument::read_file(h_.scratch_file);
    } catch (const std::exception&) {
      // What a wrong key gives.
    }
    std::error_code ec;
    if (!std::filesystem::remove(h_.scratch_file, ec) || ec) {
      say(Severity::warning, "could not remove " + h_.scratch_file + ": " + ec.message());
    }
    if (!tones) {
      warn_then_fail(reply, kCheckKey);
      return;
    }
    refuse_secret_keys(*tones, file);
    reply.result(json::array({tone_document(*tones), key_set}));
  }

  // data, file name, key, and optionally `true` to confirm that an empty document may replace
  // a file that holds tone sets (without it that save is refused: the station would go deaf).
  void receive_tones_json(const json& args, const Reply& reply) {
    const std::string data = arg_text(args, 0, "the tone document");
    const std::string file = page_tone_file(arg_text(args, 1, "the tone file name"), secret_files_);
    const std::string key = arg_text(args, 2, "the key");
    const bool empty_confirmed = args.size() > 3 && args[3] == true;
    say(data);
    const IniDocument tones = tones_from_document(data, [](const std::string& line) { say(line); });
    try {
      refuse_secret_keys(IniDocument::read_file(file, /*missing_ok=*/true), file);
    } catch (const IniError&) {
      // Not INI text (an encrypted tone file): no settings file either.
    }
    if (!key.empty() && !valid_editor_key(key)) {
      warn_then_fail(reply, kKeyLength);
      return;
    }
    if (tones.sections().empty() && !empty_confirmed && holds_tone_sets(file, key)) {
      reply.error("not saved: the list is empty and " + file +
                  " holds tone sets; saving would remove them all and no page would be "
                  "detected. Confirm the empty save to do it anyway.");
      return;
    }
    if (key.empty()) {
      tones.write_file(file);
      if (file == h_.reloaded_tone_file && h_.reload_tone_file) {
        auto reload = h_.reload_tone_file;
        off_loop(reply, [reload] {
          reload();
          return json(nullptr);
        });
        return;
      }
      reply.result(nullptr);
      return;
    }
    write_replacing(h_.scratch_file, tones.to_string());
    const std::string cipher =
        des_ecb_encrypt(fill_to_des_blocks(read_bytes(h_.scratch_file)), key);
    write_replacing(file, cipher);
    std::filesystem::remove(h_.scratch_file);
    reply.result(nullptr);
  }

  // expected and reported frequency (Hz): the tone_offset in effect and the one that makes the
  // reported tone read as expected, with why it would be refused (empty when it would not).
  void tone_offset_advice(const json& args, const Reply& reply) {
    if (args.size() < 2 || !args[0].is_number() || !args[1].is_number() ||
        !(args[0].get<double>() > 0) || !(args[1].get<double>() > 0)) {
      throw std::invalid_argument(
          "tone_offset_advice takes the expected and the reported frequency in Hz, both above 0");
    }
    const double current = current_settings()->tone_offset;
    const double advised =
        calibrated_tone_offset(args[0].get<double>(), args[1].get<double>(), current);
    reply.result(json::array({current, advised, tone_offset_problem(advised)}));
  }

  // The tone_offset to use from now on (the Apply button of Tone check): refused with the
  // reason outside -0.2..0.2, else in effect at once and saved.
  void update_tone_offset(const json& args, const Reply& reply) {
    if (args.empty() || !args[0].is_number()) {
      throw std::invalid_argument("update_tone_offset takes the tone_offset, a number");
    }
    const double value = args[0].get<double>();
    if (const std::string problem = tone_offset_problem(value); !problem.empty()) {
      throw std::invalid_argument(problem);
    }
    update_settings([value](Settings& s) { s.tone_offset = value; });
    h_.config.write(*current_settings());
    say("tone_offset set to " + format_decimal(value) + " from the Tone check page");
    reply.result(value);
  }

  static double measure_seconds(const json& args, double fallback) {
    if (args.empty()) return fallback;
    if (!args[0].is_number())
      throw std::invalid_argument("the seconds to measure must be a number");
    return args[0].get<double>();
  }

  // seconds (default 3): the reference tone's frequency as the detector reports it (with the
  // tone_offset in effect), refined between bins and averaged; 0 when no steady tone was heard.
  // Answers [hz, steady blocks, blocks, tone_offset in effect].
  void measure_tone(const json& args, const Reply& reply) {
    if (!h_.measure_tone) throw std::runtime_error("measurements are not available");
    h_.measure_tone(measure_seconds(args, 3), [reply](const ToneReading& r) {
      reply.result(json::array({r.hz, r.steady, r.blocks, current_settings()->tone_offset}));
    });
  }

  // seconds (default 30) of the idle channel: [highest level, suggested squelch, blocks].
  void suggest_squelch(const json& args, const Reply& reply) {
    if (!h_.measure_levels) throw std::runtime_error("measurements are not available");
    h_.measure_levels(measure_seconds(args, 30), [reply](const LevelReading& r) {
      reply.result(json::array({r.peak, r.suggested, r.blocks}));
    });
  }

  // The tones heard with no tone set, newest first: [{time, tones: [{hz, seconds}], nearest,
  // why, line, clip (only when its audio is kept, served at /heard/<clip>)}].
  void send_heard(const json&, const Reply& reply) {
    json entries = json::array();
    if (h_.heard) {
      for (const Heard& heard : h_.heard(200)) entries.push_back(json::parse(heard_to_json(heard)));
    }
    reply.result(entries);
  }

  void reset_tones(const json& args, const Reply& reply) {
    if (args.size() < 2 || !args[0].is_number()) {
      throw std::invalid_argument("reset_tones takes a delay in seconds and a description");
    }
    const double delay = args[0].get<double>();
    const std::string description = arg_text(args, 1, "the description");
    auto hook = h_.reset_tones;
    off_loop(reply, [hook, delay, description] {
      hook(delay, description);
      return json(nullptr);
    });
  }

  void mail(const json& args, const Reply& reply) {
    const std::string to = arg_text(args, 0, "to");
    const std::string subject = arg_text(args, 1, "subject");
    const std::string body = arg_text(args, 2, "body");
    const std::string attach = page_mail_attachment(arg_text(args, 3, "attach"), h_.audio_dir);
    auto hook = h_.mail;
    off_loop(reply, [hook, to, subject, body, attach] {
      const MailResult r = hook(to, subject, body, attach);
      return json::array({static_cast<int>(r.outcome), r.text});
    });
  }

  void exit(const json&, const Reply&) { h_.exit(); }

  // The Live page's banner and the active health conditions.
  void health_state(const json&, const Reply& reply) {
    reply.result(h_.health_state ? json::parse(h_.health_state()) : json(nullptr));
  }

  // A synthetic page of the named tone set through the detector and the whole delivery.
  void test_page(const json& args, const Reply& reply) {
    const std::string description = arg_text(args, 0, "the description");
    if (!h_.test_page) throw std::runtime_error("test pages are not available");
    const std::string problem = h_.test_page(description);
    if (!problem.empty()) throw std::runtime_error(problem);
    reply.result("test page of " + description + " started");
  }

  void tone_set_names(const json&, const Reply& reply) {
    reply.result(h_.tone_set_names ? h_.tone_set_names() : std::vector<std::string>{});
  }

  PageCallHooks h_;
  std::vector<std::string> secret_files_;
};

}  // namespace

void add_page_calls(CallTable& table, PageCallHooks hooks) {
  Calls(std::move(hooks)).add_to(table);
}

ClosedPageReports::ClosedPageReports(std::function<std::vector<std::string>()> open_pages)
    : open_pages_(std::move(open_pages)) {}

void ClosedPageReports::closed(double now) {
  say("window closed or reloaded,checking for exit criteria in 2 seconds");
  std::lock_guard lock(mutex_);
  due_.push_back(now + kDelay);
}

void ClosedPageReports::report_due(double now) {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    while (!due_.empty() && due_.front() <= now) {
      due_.pop_front();
      ++count;
    }
  }
  if (count == 0) return;
  std::string list;
  for (const std::string& page : open_pages_()) list += (list.empty() ? "" : ", ") + page;
  for (size_t i = 0; i < count; ++i) say("pages still open: [" + list + "]");
}

}  // namespace halvane
