#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "net/http.hpp"

namespace tre::net {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Two certificate authorities made with the openssl command for this test run, and a server
// certificate for 127.0.0.1 signed by the first.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array, and the
    // directory's path is read back from it.
    char tmpl[] = "/tmp/trelon-https-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // dir_ lives on the heap from here until TearDownTestSuite, and file() dereferences it, so
    // file() works only between setup and teardown.
    dir_ = new fs::path(tmpl);
    const std::string d = dir_->string();
    std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
    std::ofstream(d + "/elsewhere.ext") << "subjectAltName=DNS:elsewhere.test\n"
                                           "basicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // CA:TRUE with keyCertSign lets the two self-signed certificates sign others.
    const std::string ca_ext =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=Trelon-Test-CA" + ca_ext + quiet,
        "openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
            "/other.pem -days 2 -subj /CN=Other-Test-CA" + ca_ext + quiet,
        "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=127.0.0.1" + quiet,
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext" +
            quiet,
        "openssl req" + ec + " -keyout " + d + "/elsewhere.key -out " + d +
            "/elsewhere.csr -subj /CN=elsewhere.test" + quiet,
        "openssl x509 -req -in " + d + "/elsewhere.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/elsewhere.pem -days 2 -extfile " + d +
            "/elsewhere.ext" + quiet,
    };
    // A command that exits non-zero, such as one run where openssl is missing, fails setup at that
    // command and names it in the message.
    for (const auto& c : cmds) ASSERT_EQ(std::system(c.c_str()), 0) << c;
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const char* name) { return (*dir_ / name).string(); }

  static fs::path* dir_;
};
fs::path* HttpsTest::dir_ = nullptr;

TEST_F(HttpsTest, TheExtraCaIsTrustedAndOthersAreRefused) {
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK", "secure"); },
                        testing::TlsFiles{file("server.pem"), file("server.key")});
  struct Case {
    const char* name;
    std::optional<std::string> extra_ca;
    bool ok;
  };
  // Only the first case trusts the CA that signed the server; a CA file that does not exist must
  // end in failure.
  const Case cases[] = {
      {"the server's own CA", file("ca.pem"), true},
      {"system store only", std::nullopt, false},
      {"another CA", file("other.pem"), false},
      {"a CA file that does not exist", file("missing.pem"), false},
  };
  for (const auto& c : cases) {
    HttpOptions options;
    options.extra_ca_file = c.extra_ca;
    HttpClient client(options);
    auto r = client.perform({"GET", server.url("/me"), {}, std::nullopt});
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().message);
    if (c.ok && r.ok()) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure");
    }
  }
  // Only the trusted client got as far as sending its request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsTest, ACertificateForAnotherNameIsRefused) {
  // Signed by the trusted CA, but issued to elsewhere.test, not to the address the client asked for.
  LoopbackServer server([](const ReceivedRequest&) { return answer(200, "OK"); },
                        testing::TlsFiles{file("elsewhere.pem"), file("elsewhere.key")});
  HttpOptions options;
  options.extra_ca_file = file("ca.pem");
  auto r = HttpClient(options).perform({"GET", server.url("/"), {}, std::nullopt});
  EXPECT_FALSE(r.ok());
  // No recorded request shows the refusal came during the handshake, before any request head was
  // sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tre::net
