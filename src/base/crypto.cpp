/*
 * Loads libcrypto when first asked and hands out its functions as a table. crypto_api() creates
 * one loader on first use, and bind_crypto() fills the table from the library. random_bytes() goes
 * through the same table, so its first call can load the library and throw LibraryError.
 */
#include "base/crypto.h"

#include <stdexcept>

namespace halvane {
namespace {

CryptoApi bind_crypto(const SharedLibrary* library) {
  // Filled by position: the order here must match the fields of CryptoApi.
  return {HALVANE_BIND(library, RAND_bytes),
          HALVANE_BIND(library, HMAC),
          HALVANE_BIND(library, EVP_sha256),
          HALVANE_BIND(library, OSSL_LIB_CTX_new),
          HALVANE_BIND(library, OSSL_LIB_CTX_free),
          HALVANE_BIND(library, OSSL_PROVIDER_load),
          HALVANE_BIND(library, OSSL_PROVIDER_unload),
          HALVANE_BIND(library, EVP_CIPHER_fetch),
          HALVANE_BIND(library, EVP_CIPHER_free),
          HALVANE_BIND(library, EVP_CIPHER_CTX_new),
          HALVANE_BIND(library, EVP_CIPHER_CTX_free),
          HALVANE_BIND(library, EVP_CipherInit_ex2),
          HALVANE_BIND(library, EVP_CIPHER_CTX_set_padding),
          HALVANE_BIND(library, EVP_CipherUpdate),
          HALVANE_BIND(library, EVP_CipherFinal_ex)};
}

}  // namespace

const CryptoApi& crypto_api() {
  static auto* library = new LibraryOnDemand<CryptoApi>(
      "libcrypto.so.3", "webhook signatures, the tone file's cipher and remote logins",
      bind_crypto);
  return library->api();
}

void random_bytes(unsigned char* out, std::size_t size) {
  // RAND_bytes reports success only as 1; 0 and -1 both mean failure.
  if (crypto_api().rand_bytes(out, static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
}

}  // namespace halvane
