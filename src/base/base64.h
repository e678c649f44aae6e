// Base64 of RFC 4648 section 4 (the "+/" alphabet, "=" padding, no line breaks): the e-mail
// bodies and attachments, the stored e-mail password and the service's client credentials.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

std::string base64_encode(std::string_view data);

// Decodes text that is already known to be clean: only alphabet characters, a length that is a
// multiple of 4, at most two "=" and only at the end. Returns the bytes without the padding.
std::string base64_decode_clean(std::string_view text);

}  // namespace halvane
