// OpenSSL's libcrypto, loaded at its first use.
//
// The program needs libcrypto only for a webhook's signature and boundary, the tone file's
// cipher and the remote login's session token; a monitor that does none of these does not map
// it (see base/shared_library.h). crypto_api() throws LibraryError when it cannot be loaded.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstddef>

#include "base/shared_library.h"

namespace halvane {

// The libcrypto functions the program calls.
struct CryptoApi {
  decltype(&::RAND_bytes) rand_bytes;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_sha256) sha256;
  decltype(&::OSSL_LIB_CTX_new) lib_ctx_new;
  decltype(&::OSSL_LIB_CTX_free) lib_ctx_free;
  decltype(&::OSSL_PROVIDER_load) provider_load;
  decltype(&::OSSL_PROVIDER_unload) provider_unload;
  decltype(&::EVP_CIPHER_fetch) cipher_fetch;
  decltype(&::EVP_CIPHER_free) cipher_free;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CipherInit_ex2) cipher_init;
  decltype(&::EVP_CIPHER_CTX_set_padding) cipher_ctx_set_padding;
  decltype(&::EVP_CipherUpdate) cipher_update;
  decltype(&::EVP_CipherFinal_ex) cipher_final;
};

const CryptoApi& crypto_api();

// Fills `size` bytes from OpenSSL's random generator; throws when it cannot.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace halvane
