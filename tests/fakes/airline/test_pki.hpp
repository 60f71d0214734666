#pragma once
// A throw-away certificate authority and a server certificate for localhost and 127.0.0.1, made
// once per test process with the openssl command in a private temporary folder.

#include <string>

namespace tre::fake {

struct TestPki {
  std::string folder;
  std::string ca_cert;      // PEM: what clients trust
  std::string server_cert;  // PEM: the server's chain (its certificate)
  std::string server_key;   // PEM
};

// Made on first use; later calls give the same files. Aborts the process when openssl fails, since
// no HTTPS test can run without them.
const TestPki& test_pki();

}  // namespace tre::fake
