/*
 * Checks the JSON documents that the settings page and the tone editor exchange with the program,
 * and the cipher, key and file name rules for tone files. The settings tests mostly go round:
 * settings_document turns kConfig into JSON, the test edits it as the page would, and
 * apply_settings_document puts it into a Settings that already holds known values, which shows
 * what was replaced and what was kept. That Settings is changed in place, key by key, so a refused
 * document can leave part of itself applied. Tone documents go through an IniDocument and back,
 * which settles their order and spelling.
 */
#include "ui/documents.h"

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/tone_cipher.h"

namespace halvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A config.cfg section with all 26 keys the settings page sends back.
const char* const kConfig = R"([Section1]
vantry_api_key = svc-key-123
email_user = station@example.com
email_from = station@example.com
email_pwd = c2VjcmV0
email_server = smtp.example.com
email_port = 587
email_security = STARTTLS
email_authentication = 1
tone_offset = -0.0125
email_priority = 3
mp3_bitrate = 32k
bcc = 0
copy_from_email = 0
update_interval = 60
audio_channel = mono
start_headless = 1
allow_remote_access = 0
gui_remote_access_port = 8080
email_send_sequential = verizon
upload_ftp_server = ftp.example.com
upload_ftp_port = 21
upload_ftp_username = up
upload_ftp_password = ZnRwcHc=
upload_ftp_remote_path = /in
upload_file_prefix = st1_
instance_id = none
audio_threshold = 300
note = 100%%

[Other]
x = y
)";

TEST(SettingsDocument, FileOrderBlankSecretsAndDevicesLast) {
  const IniDocument config = IniDocument::parse(kConfig);
  // ordered_json keeps the keys in the order of the text, which the checks on first and last keys
  // need; plain json would sort them. The device lists are passed in, as the file does not hold
  // them.
  const ordered_json doc =
      ordered_json::parse(settings_document(config, {"pulse", "default"}, {"out"}));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "Section1");
  const ordered_json& s = doc["Section1"];
  EXPECT_EQ(s.begin().key(), "vantry_api_key");
  EXPECT_EQ(s["vantry_api_key"], "");
  EXPECT_EQ(s["email_pwd"], "");
  EXPECT_EQ(s["upload_ftp_password"], "");
  EXPECT_EQ(s["note"], "100%%");  // raw, as the file holds it
  // end() is one past the last key, so each step back gives the next key from the end.
  auto last = s.end();
  EXPECT_EQ((--last).key(), "Output Devices");
  EXPECT_EQ((--last).key(), "Input Devices");
  EXPECT_EQ(s["Input Devices"], json::array({"pulse", "default"}));
  EXPECT_EQ(doc["Other"]["x"], "y");

  // Other sections alone are not enough: without Section1 there is no document.
  EXPECT_THROW(settings_document(IniDocument::parse("[Other]\nx = 1\n"), {}, {}), DocumentError);
}

TEST(SettingsDocument, SentBackUnchangedKeepsPasswordsAndConvertsKeys) {
  const IniDocument config = IniDocument::parse(kConfig);
  const std::string doc = settings_document(config, {"pulse"}, {"out"});
  Settings s;
  // These three fields arrive blank in the document, so finding them unchanged afterwards shows
  // that an empty value means "keep".
  s.email_pwd = "secret";
  s.upload_ftp_password = "ftppw";
  s.vantry_api_key = "svc-key-123";
  apply_settings_document(doc, s);
  EXPECT_EQ(s.email_pwd, "secret");
  EXPECT_EQ(s.upload_ftp_password, "ftppw");
  EXPECT_EQ(s.vantry_api_key, "svc-key-123");
  EXPECT_EQ(s.email_port, 587);
  EXPECT_DOUBLE_EQ(s.tone_offset, -0.0125);
  EXPECT_EQ(s.email_send_sequential, "verizon");  // no start-up capitalisation
  // kConfig holds "none" here, which becomes an empty id.
  EXPECT_EQ(s.instance_id, "");
  EXPECT_EQ(s.upload_file_prefix, "st1_");

  // A new password travels as Base64 of its UTF-8 bytes.
  ordered_json changed = ordered_json::parse(doc);
  changed["Section1"]["email_pwd"] = "bcOkaW4=";  // "main" with a-umlaut
  // Spaces around a number are accepted: " 465 " becomes 465.
  changed["Section1"]["email_port"] = " 465 ";
  // kConfig has no gui_password and the first apply went through without it, so the key is
  // optional; when sent, it is Base64 like the other passwords.
  changed["Section1"]["gui_password"] = "cmVtb3Rl";
  // The API key travels as plain text, unlike the passwords.
  changed["Section1"]["vantry_api_key"] = "svc-key-456";
  apply_settings_document(changed.dump(), s);
  EXPECT_EQ(s.email_pwd, "m\xC3\xA4in");
  EXPECT_EQ(s.email_port, 465);
  EXPECT_EQ(s.gui_password, "remote");
  EXPECT_EQ(s.vantry_api_key, "svc-key-456");
  // "none" switches the service off.
  changed["Section1"]["vantry_api_key"] = "none";
  apply_settings_document(changed.dump(), s);
  EXPECT_EQ(s.vantry_api_key, "");
}

// The notification keys hold tokens, passwords and a signing key: the page gets them blank, an
// empty value keeps the stored one, "none" removes it, and a document from before they existed
// keeps them all.
TEST(SettingsDocument, NotificationKeysTravelLikeSecrets) {
  // The 11 characters replaced are "[Section1]" and its newline. The new text starts with the same
  // header, so the four keys land inside that section.
  const IniDocument config = IniDocument::parse(
      std::string(kConfig).replace(0, 11,
                                   "[Section1]\nnotify_urls = ntfy://tok3n@ntfy.sh/x\n"
                                   "webhook_url = https://h/?k=tok3n\nwebhook_secret = tok3n\n"
                                   "mqtt_url = mqtt://u:tok3n@b\n"));
  const std::string doc = settings_document(config, {}, {});
  // All four values contain the same marker, so one search of the whole text shows that none of
  // them got out.
  EXPECT_EQ(doc.find("tok3n"), std::string::npos) << doc;

  Settings s;
  s.notify_urls = "ntfy://old";
  s.webhook_url = "https://old";
  s.webhook_secret = "old";
  s.mqtt_url = "mqtt://old";
  apply_settings_document(doc, s);
  EXPECT_EQ(std::tie(s.notify_urls, s.webhook_url, s.webhook_secret, s.mqtt_url),
            std::make_tuple("ntfy://old", "https://old", "old", "mqtt://old"));

  // After these edits each key stands for one case: notify_urls has a new value, webhook_secret is
  // cleared by "none", webhook_url is still blank and mqtt_url is absent; the last two keep what
  // was stored.
  ordered_json changed = ordered_json::parse(doc);
  changed["Section1"]["notify_urls"] = "json://new";
  changed["Section1"]["webhook_secret"] = "none";
  changed["Section1"].erase("mqtt_url");
  apply_settings_document(changed.dump(), s);
  EXPECT_EQ(std::tie(s.notify_urls, s.webhook_url, s.webhook_secret, s.mqtt_url),
            std::make_tuple("json://new", "https://old", "", "mqtt://old"));
}

// allow_remote_commands came later than the page's other keys: a document without it keeps the
// value in use. An update_interval of 0 from the page is raised to 0.1 minute.
TEST(SettingsDocument, RemoteCommandsWhenPresentAndTheIntervalFloor) {
  ordered_json doc = ordered_json::parse(settings_document(IniDocument::parse(kConfig), {}, {}));
  Settings s;
  s.allow_remote_commands = 1;
  apply_settings_document(doc.dump(), s);
  EXPECT_EQ(s.allow_remote_commands, 1);

  doc["Section1"]["allow_remote_commands"] = "0";
  doc["Section1"]["update_interval"] = "0";
  ::testing::internal::CaptureStdout();
  apply_settings_document(doc.dump(), s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "update_interval 0.0 from the settings page is below 0.1 minute - raised to 0.1\n");
  EXPECT_EQ(s.allow_remote_commands, 0);
  EXPECT_EQ(s.update_interval, 0.1);

  // The switch has to be a number; a word is refused, not read as on or off.
  doc["Section1"]["allow_remote_commands"] = "yes";
  EXPECT_THROW(apply_settings_document(doc.dump(), s), DocumentError);
}

TEST(SettingsDocument, StopsAtTheFirstBadKeyWithTheEarlierKeysApplied) {
  const IniDocument config = IniDocument::parse(kConfig);
  struct Case {
    const char* key;
    json value;  // null: removed
    // The email_user expected after the failure, which tells how far the apply got. vantry_api_key
    // is taken before email_user, so its absence leaves "old"; the other keys come later, when the
    // new address is already in place.
    const char* applied_user;
  };
  ordered_json base = ordered_json::parse(settings_document(config, {}, {}));
  base["Section1"]["email_user"] = "new@example.com";
  // "128k" is formed just like the accepted "32k" and is still refused, so the form alone does not
  // decide.
  const Case cases[] = {
      {"email_port", "5x87", "new@example.com"},   {"tone_offset", "abc", "new@example.com"},
      {"mp3_bitrate", "fast", "new@example.com"},  {"mp3_bitrate", "128k", "new@example.com"},
      {"instance_id", nullptr, "new@example.com"}, {"vantry_api_key", nullptr, "old"},
  };
  for (const Case& c : cases) {
    ordered_json doc = base;
    if (c.value.is_null()) {
      doc["Section1"].erase(c.key);
    } else {
      doc["Section1"][c.key] = c.value;
    }
    Settings s;
    s.email_user = "old";
    // The document's "none" would empty this field, so "kept" shows that the apply stopped before
    // setting it.
    s.instance_id = "kept";
    EXPECT_THROW(apply_settings_document(doc.dump(), s), DocumentError) << c.key;
    EXPECT_EQ(s.email_user, c.applied_user) << c.key;
    EXPECT_EQ(s.instance_id, "kept") << c.key;
  }
  Settings s;
  // Valid JSON without the section and text that is no JSON at all raise the same type, so a
  // caller needs one handler.
  EXPECT_THROW(apply_settings_document("{}", s), DocumentError);
  EXPECT_THROW(apply_settings_document("nope", s), DocumentError);
}

// tone_offset is a factor: a number of Hz typed there would make the station deaf.
TEST(SettingsDocument, ToneOffsetOutsideTheRangeIsRefusedWithTheReason) {
  ordered_json doc = ordered_json::parse(settings_document(IniDocument::parse(kConfig), {}, {}));
  // 0.2001 lies just past the limit. "nan" needs its own case because comparisons with NaN are
  // false, so a check for "below -0.2 or above 0.2" would let it through.
  for (const char* value : {"-11.07", "0.2001", "-1", "nan", "-inf"}) {
    doc["Section1"]["tone_offset"] = value;
    Settings s;
    s.tone_offset = 0.01;
    try {
      apply_settings_document(doc.dump(), s);
      ADD_FAILURE() << value << " was taken";
    } catch (const DocumentError& e) {
      EXPECT_NE(std::string(e.what()).find("is outside -0.2 to 0.2: it is a factor"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(s.tone_offset, 0.01) << value;
  }
  // Both limits belong to the range.
  for (const char* value : {"0.2", "-0.2", " -0.0099 "}) {
    doc["Section1"]["tone_offset"] = value;
    Settings s;
    EXPECT_NO_THROW(apply_settings_document(doc.dump(), s)) << value;
  }
}

TEST(ToneDocument, SaveOrderAndRefusedNames) {
  // Tone sections come before Longtone ones, each group by number; as text, Tone10 would come
  // before Tone2.
  EXPECT_EQ(tone_section_order({"Longtone2", "Tone10", "Tone2", "Longtone1"}),
            (std::vector<std::string>{"Tone2", "Tone10", "Longtone1", "Longtone2"}));
  // 499 and 0 are still accepted, while 500 below is not.
  EXPECT_EQ(tone_section_order({"Tone499", "Longtone0"}),
            (std::vector<std::string>{"Tone499", "Longtone0"}));
  EXPECT_TRUE(tone_section_order({}).empty());
  // Names are case-sensitive and take no leading zero, sign or missing number. One bad name
  // refuses the whole list, as "Tonex" does beside a good Tone2.
  for (const auto& names : std::vector<std::vector<std::string>>{{"Tone500"},
                                                                 {"Tone01"},
                                                                 {"longtone3"},
                                                                 {"Tone2", "Tonex"},
                                                                 {"LongTone1"},
                                                                 {"Tone"},
                                                                 {"Tone1", "Longtone-499"},
                                                                 {"Alarm1"}}) {
    EXPECT_THROW(tone_section_order(names), DocumentError) << names.back();
  }
}

TEST(ToneDocument, RoundTripThroughTheIniFile) {
  // Mixes what an editor may send: a capitalised key, numbers as JSON numbers or as strings, and
  // the long tone first. The file gets lower-case keys, plain text values and Tone2 first.
  const std::string doc =
      R"({"Longtone1": {"Description": "Siren", "tone": 1500, "length": 2.5},
          "Tone2": {"description": "E 1", "atone": "600.5", "note": "100%%"}})";
  std::vector<std::string> log;
  const IniDocument tones =
      tones_from_document(doc, [&log](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(tones.to_string(),
            "[Tone2]\ndescription = E 1\natone = 600.5\nnote = 100%%\n\n"
            "[Longtone1]\ndescription = Siren\ntone = 1500\nlength = 2.5\n\n");
  // A section logs its name, then a key, then that key with its value; only these first lines are
  // fixed here.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Tone2");
  EXPECT_EQ(log[1], "description");
  EXPECT_EQ(log[2], "description E 1");

  const ordered_json back = ordered_json::parse(tone_document(tones));
  EXPECT_EQ(back.begin().key(), "Tone2");
  // Sent as the number 1500, it returns as a string, since the file holds only text.
  EXPECT_EQ(back["Longtone1"]["tone"], "1500");
  EXPECT_EQ(back["Tone2"]["note"], "100%%");

  // The JSON is well formed but its lone % cannot stand in the file, hence IniError. The wrong
  // shapes below are DocumentError: a list as a value, a string as a section, a list as the
  // document.
  EXPECT_THROW(tones_from_document(R"({"Tone1": {"x": "100%"}})", {}), IniError);
  EXPECT_THROW(tones_from_document(R"({"Tone1": {"x": [1]}})", {}), DocumentError);
  EXPECT_THROW(tones_from_document(R"({"Tone1": "x"})", {}), DocumentError);
  EXPECT_THROW(tones_from_document(R"([])", {}), DocumentError);
}

TEST(ToneFileCipher, DesEcbWithSemicolonFiller) {
  // Reference value from `openssl enc -des-ecb -K 3132333435363738 -nopad`.
  EXPECT_EQ(des_ecb_encrypt("ABCDEFGH", "12345678"),
            std::string("\x96\xde\x60\x3e\xae\xd6\x25\x6f", 8));
  // The text is 8 + 18 = 26 bytes and the next multiple of 8 is 32, so six semicolons follow the
  // last newline. There they form a comment line of the INI file, so decryption can leave them in
  // place.
  const std::string plain = fill_to_des_blocks("[Tone1]\ndescription = E 1\n");
  EXPECT_EQ(plain.size() % 8, 0u);
  EXPECT_EQ(plain.substr(plain.size() - 7), "\n;;;;;;");
  EXPECT_EQ(des_ecb_decrypt(des_ecb_encrypt(plain, "k3y-8chr"), "k3y-8chr"), plain);
  // A wrong key raises nothing here, it only yields other bytes; the caller has to notice that
  // from the text.
  EXPECT_NE(des_ecb_decrypt(des_ecb_encrypt(plain, "k3y-8chr"), "other-ky"), plain);
  // Text that already fills its blocks gets no extra one, and empty text stays empty.
  EXPECT_EQ(fill_to_des_blocks("12345678"), "12345678");
  EXPECT_EQ(fill_to_des_blocks(""), "");
  // Five bytes are no whole block, so there is nothing to decrypt.
  EXPECT_THROW(des_ecb_decrypt("short", "12345678"), ToneCipherError);

  EXPECT_TRUE(valid_editor_key("12345678"));
  EXPECT_FALSE(valid_editor_key("1234567"));
  EXPECT_FALSE(valid_editor_key("123456789"));
  EXPECT_FALSE(valid_editor_key("1234567\xC3\xA4"));  // 8 characters, 9 bytes
  EXPECT_FALSE(valid_editor_key("123456\xC3\xA4"));   // 8 bytes, not ASCII
}

TEST(ToneFileName, ConfinedToTheWorkingDirectory) {
  // An accepted name comes back exactly as given, "./" included. Two dots inside a name are no
  // step upwards, so "tones..cfg" passes.
  for (const char* ok : {"tones.cfg", "backup/tones.cfg", "tones..cfg", "./tones.cfg"}) {
    EXPECT_EQ(confined_file_name(ok), ok);
  }
  // Refused are an empty name, a path from the root, a ".." part wherever it stands, a name ending
  // in a slash and a backslash.
  for (const char* bad : {"", "/etc/passwd", "../tones.cfg", "a/../../b", "..", "dir/", "\\x"}) {
    EXPECT_THROW(confined_file_name(bad), DocumentError) << bad;
  }
}

}  // namespace
}  // namespace halvane
