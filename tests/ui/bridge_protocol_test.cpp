/*
 * Checks the bridge's message format and its access rules as plain functions, with no server or
 * socket. One test feeds page messages to parse_page_call and looks at the three things it gives
 * back: the optional call, the error text and the id to answer under. The next compares outgoing
 * messages with their exact JSON text, and the last runs tables of addresses, Host headers and
 * origins, then a few secrets, through the access checks. The tests share no state, so each can
 * run alone.
 */
#include "ui/bridge_protocol.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

using nlohmann::json;

TEST(ParsePageCall, AcceptsCallsAndNamesWhatIsWrongWithTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;  // part of the error text
    json id;            // id recovered for the answer
  };
  // The last text holds the byte 0xff, which is not valid UTF-8, so the JSON parser refuses all of
  // it and even the id 6 is lost.
  const Case cases[] = {
      {R"({"id": 1, "call": "pass_freq", "args": []})", true, "", 1},
      {R"({"id": 2, "call": "pass_freq"})", true, "", 2},
      {R"({"id": 2.5, "call": "x", "args": [1, "a"]})", true, "", 2.5},
      {"not json", false, "not JSON", nullptr},
      {"[1, 2]", false, "not a JSON object", nullptr},
      {R"({"call": "pass_freq"})", false, "numeric id", nullptr},
      {R"({"id": "1", "call": "pass_freq"})", false, "numeric id", nullptr},
      {R"({"id": 3})", false, "names no call", 3},
      {R"({"id": 4, "call": 7})", false, "names no call", 4},
      {R"({"id": 5, "call": "x", "args": {"a": 1}})", false, "not a list", 5},
      {"", false, "not JSON", nullptr},
      {"{\"id\": 6, \"call\": \"\xff\"}", false, "not JSON", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    json id;
    const auto call = parse_page_call(c.text, error, id);
    EXPECT_EQ(call.has_value(), c.ok) << c.text;
    // The id is compared for refused messages too: {"id": 3} names no call but must still give 3,
    // so that an error can be answered under it. A missing or non-numeric id leaves null.
    EXPECT_EQ(id, c.id) << c.text;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    } else {
      // A call without "args", such as the one with id 2, must still come out with an array.
      EXPECT_TRUE(call->args.is_array());
    }
  }
  std::string error;
  json id;
  const auto call = parse_page_call(R"({"id": 9, "call": "mail", "args": ["a", 2]})", error, id);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->call, "mail");
  EXPECT_EQ(call->args, json::array({"a", 2}));
}

TEST(PageMessages, AreTheDocumentedShapes) {
  EXPECT_EQ(result_message(3, json::array({1, "sent"})), R"({"id":3,"result":[1,"sent"]})");
  EXPECT_EQ(result_message(4, nullptr), R"({"id":4,"result":null})");
  // The text is compared whole, so the order of keys counts: id stands before error, where a plain
  // nlohmann::json object would sort error first.
  EXPECT_EQ(error_message(5, "no such file"), R"({"id":5,"error":"no such file"})");
  EXPECT_EQ(
      status_line_message("Engine 1 page received at 10:00:00 on 01/02/26\n"),
      R"({"call":"write_status_line","args":["Engine 1 page received at 10:00:00 on 01/02/26\n"]})");
  // A log with stray bytes still goes out as valid JSON.
  EXPECT_EQ(result_message(1, std::string("a\xff")), "{\"id\":1,\"result\":\"a\xEF\xBF\xBD\"}");
}

TEST(Access, LoopbackHostAndOriginChecks) {
  for (const char* a : {"127.0.0.1", "127.8.9.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_address(a)) << a;
  }
  // "127." counts only at the start: a remote address with it further on has to log in.
  for (const char* a : {"10.0.0.2", "::ffff:10.0.0.2", "fe80::1", "128.0.0.1", "", "192.168.127.20",
                        "::ffff:10.127.0.1"}) {
    EXPECT_FALSE(is_loopback_address(a)) << a;
  }

  const std::vector<std::string> own{"localhost", "127.0.0.1", "::1", "Station7", "10.0.0.2"};
  struct Case {
    const char* host;
    bool ok;
  };
  const Case hosts[] = {
      {"localhost:8080", true},
      {"LOCALHOST:8080", true},
      {"localhost", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"station7:8080", true},  // the own name "Station7" in other capitals
      {"STATION7:8080", true},
      {"10.0.0.2:8080", true},
      {"localhost:8081", false},
      {"evil.example:8080", false},
      {"localhost.evil:8080", false},
      {"", false},
      {"[::1:8080", false},
      {"localhost:80x", false},
      {":8080", false},
  };
  // 8080 is the server's own port: localhost:8081 has an allowed name but fails on the port, while
  // a Host without a port passes.
  for (const Case& c : hosts) EXPECT_EQ(host_allowed(c.host, 8080, own), c.ok) << c.host;

  // A port must be one: five digits beyond 65535 make a malformed header.
  std::string name;
  int port = 0;
  EXPECT_TRUE(split_host_header("[::1]:65535", name, port));
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(split_host_header("[::1]:80801", name, port));

  struct OriginCase {
    const char* origin;
    const char* host;
    bool ok;
  };
  const OriginCase origins[] = {
      {"http://localhost:8080", "localhost:8080", true},
      {"http://LocalHost:8080", "localhost:8080", true},
      {"http://localhost:8080", "localhost", true},  // a client without the port in Host
      {"http://evil.example", "localhost:8080", false},
      {"http://evil.example:8080", "localhost:8080", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"http://localhost:9090", "localhost:8080", false},
      {"http://localhost", "localhost", false},
      {"https://localhost:8080", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"null", "localhost:8080", false},
  };
  for (const OriginCase& c : origins) {
    EXPECT_EQ(origin_allowed(c.origin, c.host, 8080), c.ok) << c.origin << " " << c.host;
  }

  // A shorter text that agrees as far as it goes must fail, so the length counts as well as the
  // bytes.
  EXPECT_TRUE(same_secret("s3cret", "s3cret"));
  EXPECT_FALSE(same_secret("s3cret", "s3cre"));
  EXPECT_FALSE(same_secret("", "x"));
  EXPECT_FALSE(same_secret("s3cret", "s3creT"));
  // Every byte counts, not only the last one.
  EXPECT_FALSE(same_secret("s3cret", "S3cret"));
}

}  // namespace
}  // namespace halvane
