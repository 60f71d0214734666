#include "fakes/airline/test_pki.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tre::fake {
namespace {

// Runs openssl with its arguments directly (no shell), its output discarded.
bool run_openssl(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("openssl"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execvp("openssl", argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestPki make_pki() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trelon-pki-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "test PKI: cannot make a temporary folder\n");
    std::abort();
  }
  TestPki p;
  p.folder = buf.data();
  p.ca_cert = p.folder + "/ca.pem";
  p.server_cert = p.folder + "/server.pem";
  p.server_key = p.folder + "/server.key";
  const std::string ca_key = p.folder + "/ca.key";
  const std::string csr = p.folder + "/server.csr";
  const std::string ext = p.folder + "/server.ext";
  {
    std::ofstream out(ext);
    out << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  bool ok =
      run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", ca_key, "-out", p.ca_cert, "-days", "2", "-subj",
                   "/CN=Trelon Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
      run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", p.server_key, "-out", csr, "-subj", "/CN=localhost"}) &&
      run_openssl({"x509", "-req", "-in", csr, "-CA", p.ca_cert, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", p.server_cert, "-days", "2", "-extfile", ext});
  if (!ok) {
    std::fprintf(stderr, "test PKI: openssl failed\n");
    std::abort();
  }
  return p;
}

}  // namespace

// The folder goes when the test process ends.
struct PkiHolder {
  TestPki pki;
  ~PkiHolder() {
    if (!pki.folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(pki.folder, ec);
    }
  }
};

const TestPki& test_pki() {
  static std::once_flag once;
  static PkiHolder holder;
  std::call_once(once, [] { holder.pki = make_pki(); });
  return holder.pki;
}

}  // namespace tre::fake
