/*
 * Turns an event payload into one HTTP POST and reports the result as a ChannelOutcome.
 * webhook_payload packs the event with an optional MP3 path; send_webhook unpacks it, builds plain
 * JSON or a multipart body, signs those bytes and posts them through libcurl. The body has to be
 * complete before it is signed and must stay unchanged until the transfer ends. The helpers throw
 * on failure, and send_webhook turns that into a failed outcome.
 */
#include "delivery/webhook.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/crypto.h"
#include "base/curl_handle.h"
#include "settings/settings.h"

namespace halvane {
namespace {

// The receiver's answer is not used; reading more than this ends the request.
constexpr std::size_t kMaxAnswer = 64 * 1024;

std::size_t discard_answer(char*, std::size_t size, std::size_t count, void* user) {
  auto* seen = static_cast<std::size_t*>(user);
  *seen += size * count;
  // Returning fewer bytes than were delivered makes libcurl stop with CURLE_WRITE_ERROR. The count
  // runs across calls, so an answer of exactly 65536 bytes still passes and one more byte ends it.
  return *seen > kMaxAnswer ? 0 : size * count;
}

std::string random_boundary() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  static const char* kHex = "0123456789abcdef";
  // The prefix plus two hex digits for each of 16 random bytes gives 40 characters, within the 70
  // that multipart allows. Byte 0xA7 becomes "a7".
  std::string text = "halvane-";
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string read_bounded(const std::string& path) {
  namespace fs = std::filesystem;
  // The size is checked before anything is loaded, so an oversized file costs no memory; exactly
  // 25 MiB is still accepted. file_size throws when the file is missing.
  const std::uintmax_t size = fs::file_size(path);
  if (size > kWebhookMaxAttachment) throw std::runtime_error("recording too large to post");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the recording");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A multipart/form-data body of the event JSON and the MP3.
std::string multipart_body(const std::string& boundary, const std::string& json,
                           const std::string& mp3_path) {
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"event\"\r\n"
                     "Content-Type: application/json\r\n\r\n" +
                     json + "\r\n";
  const std::string name = std::filesystem::path(mp3_path).filename().string();
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"recording\"; filename=\"" +
          name + "\"\r\nContent-Type: audio/mpeg\r\n\r\n";
  body += read_bounded(mp3_path);
  // The leading line break belongs to the delimiter, not to the MP3 bytes before it; the trailing
  // "--" marks the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

std::string hmac_sha256_hex(const std::string& key, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto_api().hmac(crypto_api().sha256(), key.data(), static_cast<int>(key.size()),
                        reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest,
                        &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Only the path of the MP3 is kept here. The file is read at each send, so it must still exist
// then.
nlohmann::json webhook_payload(const nlohmann::json& event, const std::string& attach) {
  return {{"event", event}, {"attach", attach}};
}

ChannelOutcome send_webhook(const nlohmann::json& payload) {
  const auto settings = current_settings();
  const std::string url = settings->webhook_url;
  if (url.empty()) return {true, ""};
  const std::string peer = url_for_log(url);
  try {
    const std::string json = payload.at("event").dump();
    const std::string attach = payload.value("attach", std::string());
    std::string body, type;
    if (attach.empty()) {
      body = json;
      type = "application/json";
    } else {
      const std::string boundary = random_boundary();
      body = multipart_body(boundary, json, attach);
      type = "multipart/form-data; boundary=" + boundary;
    }

    CurlEasy easy;
    CurlList headers;
    headers.append("Content-Type: " + type);
    // An empty Expect header stops libcurl from asking for "100 Continue" and waiting for the
    // reply before it sends a larger body.
    headers.append("Expect:");
    if (!settings->webhook_secret.empty()) {
      headers.append("X-Halvane-Signature: sha256=" +
                     hmac_sha256_hex(settings->webhook_secret, body));
    }
    std::size_t seen = 0;
    CURL* c = easy.get();
    curl_api().easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must outlive easy_perform. The explicit
    // size matters because MP3 data can contain zero bytes, which would otherwise end the body
    // early.
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_api().easy_setopt(c, CURLOPT_USERAGENT, "Halvane");
    curl_api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kWebhookConnectLimit);
    curl_api().easy_setopt(c, CURLOPT_TIMEOUT, kWebhookLimit);
    curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_api().easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_answer);
    curl_api().easy_setopt(c, CURLOPT_WRITEDATA, &seen);
    const CURLcode rc = curl_api().easy_perform(c);
    long status = 0;
    curl_api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A write error with a 2xx status is what discard_answer causes on a long reply: a 200 with
    // 100 KB of text counts as delivered. The same cut on a 500 is reported as a failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status >= 200 && status < 300)) {
      return {false, "webhook " + peer + ": " + curl_api().easy_strerror(rc)};
    }
    if (status < 200 || status >= 300) {
      return {false, "webhook " + peer + ": HTTP " + std::to_string(status)};
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, "webhook " + peer + ": " + e.what()};
  }
}

}  // namespace halvane
