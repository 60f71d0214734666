// The embedded test page as the shell serves it: every file under its path, unpacked to the very
// bytes of the folder it came from; the script hash of the policy; unknown paths and origins.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/app_context.hpp"
#include "shell/page_server.hpp"

namespace fs = std::filesystem;
using tre::shell::serve_page_file;

namespace {

// The folder comes from the TRELON_TEST_FIXTURES environment variable; every test here compares
// the embedded page against the files found there.
fs::path page_dir() { return fs::path(std::getenv("TRELON_TEST_FIXTURES")) / "page"; }

// Binary mode keeps the bytes exactly as stored, so the comparison with the unpacked body sees no
// newline translation.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedPage, EveryFileUnpacksToItsSource) {
  const auto& page = tre::pages::embedded_page();
  std::size_t files = 0;
  // Each regular file must be found under "/" plus its path relative to the folder, with forward
  // slashes; for example page/assets/page.js is looked up as "/assets/page.js".
  for (const auto& e : fs::recursive_directory_iterator(page_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string path = "/";  // appended: g++ 12 at -O2 takes "/" + a temporary for an overlapping copy
    path += fs::relative(e.path(), page_dir()).generic_string();
    const auto* file = page.find(path);
    ASSERT_NE(file, nullptr) << path;
    // unpack returns a result that can fail, so it is checked before the body is compared byte for
    // byte with the source file.
    auto body = tre::shell::unpack(*file);
    ASSERT_TRUE(body.ok()) << path;
    EXPECT_EQ(*body, read(e.path())) << path;
    // The stored size may exceed the original by at most 15 bytes, so packing never grows a file
    // by 16 bytes or more.
    EXPECT_LT(file->size, file->original_size + 16) << path;
  }
  // Every folder file was found above, so equal counts mean the embedded page holds no file the
  // folder lacks.
  EXPECT_EQ(page.count, files);
}

TEST(EmbeddedPage, ScriptHashIsTheSha256OfTheLoadedScript) {
  // sodium_init returns 0 or 1 on success and -1 on failure; hashing needs it to have succeeded.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::string script = read(page_dir() / "assets/page.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  // The expected value is a policy source expression: 'sha256-' plus the padded standard base64 of
  // the SHA-256 of page.js, in single quotes.
  std::string expected = std::string("'sha256-") + b64 + "'";
  EXPECT_EQ(tre::pages::embedded_page().script_hashes, expected);

  // The built policy must list that hash right after 'self' in script-src, closed by a semicolon.
  auto ctx = tre::app::build_app_context(tre::pages::embedded_page());
  EXPECT_NE(ctx.content_security_policy.find("script-src 'self' " + expected + ";"),
            std::string::npos)
      << ctx.content_security_policy;
}

TEST(EmbeddedPage, RequestsAnswerTheFileOr404) {
  const auto& page = tre::pages::embedded_page();
  struct Case {
    const char* uri;
    int status;
    const char* type;
  };
  // A bare host, "/" and a query or fragment all give index.html; paths are case sensitive;
  // directories, "..", other or lookalike hosts and other schemes all answer 404.
  const Case cases[] = {
      {"trelon://localhost/index.html", 200, "text/html; charset=utf-8"},
      {"trelon://localhost/", 200, "text/html; charset=utf-8"},
      {"trelon://localhost", 200, "text/html; charset=utf-8"},
      {"trelon://localhost/index.html?x=1#top", 200, "text/html; charset=utf-8"},
      {"trelon://localhost/assets/page.js", 200, "text/javascript; charset=utf-8"},
      {"trelon://localhost/assets/page.css", 200, "text/css; charset=utf-8"},
      {"trelon://localhost/assets/", 404, nullptr},
      {"trelon://localhost/assets/missing.js", 404, nullptr},
      {"trelon://localhost/Index.html", 404, nullptr},
      {"trelon://localhost/../index.html", 404, nullptr},
      {"trelon://localhost.evil/index.html", 404, nullptr},
      {"trelon://other/index.html", 404, nullptr},
      {"https://localhost/index.html", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = serve_page_file(page, c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    // The content type is checked only for the cases that answer 200.
    if (c.type) {
      EXPECT_EQ(r.content_type, c.type) << c.uri;
    }
  }
}

TEST(PageOrigin, OnlyThePagesOwnOriginIsLoaded) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  // Only lowercase trelon with host localhost and no port is allowed, plus exactly about:blank and
  // about:srcdoc; a fragment on about:blank and the empty string are refused.
  const Case cases[] = {
      {"trelon://localhost/index.html", true},
      {"trelon://localhost/assets/page.js?v=1", true},
      {"trelon://localhost", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"trelon://localhost.example.com/index.html", false},
      {"trelon://localhost:8080/index.html", false},
      {"trelon://other/index.html", false},
      {"TRELON://localhost/index.html", false},
      {"https://example.com/", false},
      {"http://localhost/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"about:blank#x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tre::shell::is_allowed_navigation(c.uri), c.allowed) << c.uri;
  }
}

}  // namespace
