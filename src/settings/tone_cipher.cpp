/*
 * Runs DES-ECB over whole 8-byte blocks through the OpenSSL function table that crypto_api()
 * returns. Both public directions go through run_des, which gets the table first, then
 * run_des_with, which checks the sizes before it asks OpenSSL for anything. Calls share one lazily
 * built DesEcb that holds the fetched cipher, while each call makes its own cipher context.
 */
#include "settings/tone_cipher.h"

#include <memory>

#include "base/crypto.h"

namespace halvane {
namespace {

constexpr std::size_t kBlock = 8;

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* ctx) const { crypto_api().lib_ctx_free(ctx); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { crypto_api().provider_unload(provider); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { crypto_api().cipher_free(cipher); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { crypto_api().cipher_ctx_free(ctx); }
};

// The library context with the legacy provider (DES) and the default one, and the fetched
// cipher. Built once; an instance that failed to build throws on every use.
class DesEcb {
 public:
  DesEcb() {
    // Each step needs the one before: the providers load into this private context, and the fetch
    // searches only there. An early return leaves cipher_ null, which cipher() turns into the
    // error.
    ctx_.reset(crypto_api().lib_ctx_new());
    if (!ctx_) return;
    legacy_.reset(crypto_api().provider_load(ctx_.get(), "legacy"));
    default_.reset(crypto_api().provider_load(ctx_.get(), "default"));
    if (!legacy_ || !default_) return;
    cipher_.reset(crypto_api().cipher_fetch(ctx_.get(), "DES-ECB", nullptr));
  }
  const EVP_CIPHER* cipher() const {
    if (!cipher_) {
      throw ToneCipherError("DES-ECB is not available (OpenSSL legacy provider not loaded)");
    }
    return cipher_.get();
  }

 private:
  // Members are destroyed in reverse order, so the cipher goes first, then the providers, then the
  // context they live in. Keep this order.
  std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx_;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy_;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> default_;
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher_;
};

const DesEcb& des_ecb() {
  // Never destroyed: worker threads that nobody waits for may decrypt while the process ends.
  static const DesEcb* instance = new DesEcb();
  return *instance;
}

std::string run_des_with(const CryptoApi& crypto, const std::string& data, const std::string& key,
                         bool encrypt) {
  if (!valid_tone_key(key)) {
    throw ToneCipherError("the tone file key must be exactly 8 bytes, not " +
                          std::to_string(key.size()));
  }
  // Padding is off below, so a partial block could not be finished. Empty data passes, since 0 % 8
  // is 0.
  if (data.size() % kBlock != 0) {
    throw ToneCipherError("the data's length (" + std::to_string(data.size()) +
                          " bytes) is not a multiple of 8");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(crypto.cipher_ctx_new());
  if (!ctx) throw ToneCipherError("EVP_CIPHER_CTX_new failed");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (crypto.cipher_init(ctx.get(), des_ecb().cipher(), key_bytes, nullptr, encrypt ? 1 : 0,
                         nullptr) != 1) {
    throw ToneCipherError("DES-ECB initialisation failed");
  }
  // With padding on, encrypting would add a block and decrypting would strip or reject the last
  // one.
  crypto.cipher_ctx_set_padding(ctx.get(), 0);
  // One spare block gives the update the room OpenSSL may ask for; the resize below cuts the text
  // back to the bytes written.
  std::string out(data.size() + kBlock, '\0');
  int written = 0;
  int tail = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  if (crypto.cipher_update(ctx.get(), out_bytes, &written,
                           reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<int>(data.size())) != 1 ||
      crypto.cipher_final(ctx.get(), out_bytes + written, &tail) != 1) {
    throw ToneCipherError("DES-ECB failed");
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

std::string run_des(const std::string& data, const std::string& key, bool encrypt) {
  const CryptoApi* crypto = nullptr;
  try {
    crypto = &crypto_api();
  } catch (const LibraryError& e) {
    throw ToneCipherError(e.what());
  }
  return run_des_with(*crypto, data, key, encrypt);
}

}  // namespace

bool valid_tone_key(const std::string& key) { return key.size() == kBlock; }

std::string des_ecb_decrypt(const std::string& data, const std::string& key) {
  return run_des(data, key, false);
}

std::string des_ecb_encrypt(const std::string& data, const std::string& key) {
  return run_des(data, key, true);
}

std::string fill_to_des_blocks(std::string text) {
  // The outer remainder keeps full blocks unchanged: 13 bytes get 8 - 5 = 3 fillers, while 16 give
  // 8 % 8 = 0.
  text.append((kBlock - text.size() % kBlock) % kBlock, ';');
  return text;
}

}  // namespace halvane
