// The test certificates (server, wronghost, untrusted) and the test CA, made by
// scripts/test-certs, which also puts the CA into the system trust store (so it must run as
// root). Needs HALVANE_SOURCE_DIR and HALVANE_TEST_CERT_DIR from the test target.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/child_server.h"

namespace halvane::test_support {

// The certificate directory, once the script has run (once per process; a failure throws and
// is tried again by the next caller).
inline std::filesystem::path test_certs() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path certs = HALVANE_TEST_CERT_DIR;
    if (run_to_end({std::string(HALVANE_SOURCE_DIR) + "/scripts/test-certs", certs.string()}) !=
        0) {
      throw std::runtime_error("scripts/test-certs failed (it must run as root)");
    }
    return certs;
  }();
  return dir;
}

}  // namespace halvane::test_support
