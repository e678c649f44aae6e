// DES in ECB mode for the encrypted tone file.
//
// The file is the ciphertext alone: every 8-byte block enciphered on its own under the 8 bytes
// of the tone file key (no initialisation vector, no padding block, no checksum). The writer
// fills the plain text up to a multiple of 8 with ';' bytes, which read as a comment line. Any
// 8 bytes are a key (no parity or weak-key test). DES lives in OpenSSL's legacy provider,
// which is loaded into a library context of this component's own, once per process; the
// default context of the rest of the program is left alone. Nothing here logs the key.
#pragma once

#include <stdexcept>
#include <string>

namespace halvane {

class ToneCipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `key` can be a tone file key (exactly 8 bytes in UTF-8).
bool valid_tone_key(const std::string& key);

// Deciphers `data` under `key`. Throws ToneCipherError when the key is not 8 bytes, the data's
// length is not a multiple of 8, or the cipher is not available.
std::string des_ecb_decrypt(const std::string& data, const std::string& key);

// Enciphers `data`, whose length must be a multiple of 8 (the caller fills it up). Throws
// ToneCipherError like des_ecb_decrypt.
std::string des_ecb_encrypt(const std::string& data, const std::string& key);

// The text filled up with ';' bytes to a multiple of 8, as the encrypted tone file holds it.
std::string fill_to_des_blocks(std::string text);

}  // namespace halvane
