// trelon-embed: turns a built page folder into a C++ source that holds every file brotli-compressed,
// sorted by URL path, with its content type and the SHA-256 of the scripts the index page loads
// (for the content-security policy). Run by the build; see tools/embed/CMakeLists.txt.
//
//   trelon-embed --dir <page folder> --out <file.cpp> [--quality 0..11]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "trelon-embed: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_type(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".map", "application/json"},              {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                   {".gif", "image/gif"},
      {".webp", "image/webp"},                   {".ico", "image/x-icon"},
      {".woff", "font/woff"},                    {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},     {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},                    {".ogg", "audio/ogg"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string brotli(const std::string& data, int quality) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string sha256_policy_form(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// A C++ string literal of arbitrary bytes, split into lines. Octal escapes are always three digits,
// so a following digit can never extend them.
void write_literal(std::ostream& out, const std::string& bytes) {
  static const char* digits = "01234567";
  std::size_t col = 0;
  out << "    \"";
  for (unsigned char c : bytes) {
    if (col >= 100) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      out << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
      col += 4;
    }
  }
  out << "\"";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The script files the index page loads: every <script src="..."> that names a local path.
std::vector<std::string> index_scripts(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex script_tag(R"(<script\b[^>]*?\bsrc\s*=\s*["']([^"']+)["'])",
                                     std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    std::string src = (*it)[1].str();
    if (src.find("://") != std::string::npos || src.rfind("//", 0) == 0) continue;
    if (src.rfind("./", 0) == 0) src.erase(0, 1);
    if (src.empty() || src[0] != '/') {
      // Appending to a new string rather than inserting in place: g++ 12 at -O2 misreads the
      // in-place insert's overlap check (GCC bug 105329) and warns.
      std::string rooted = "/";
      rooted += src;
      src = std::move(rooted);
    }
    out.push_back(src);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir, out_path;
  int quality = BROTLI_MAX_QUALITY;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dir") dir = argv[i + 1];
    else if (key == "--out") out_path = argv[i + 1];
    else if (key == "--quality") quality = std::atoi(argv[i + 1]);
    else die("unknown option " + key);
  }
  if (dir.empty() || out_path.empty()) die("usage: trelon-embed --dir <page> --out <file.cpp>");
  if (sodium_init() < 0) die("libsodium failed to initialise");
  if (!fs::is_regular_file(dir / "index.html")) die("no index.html in " + dir.string());

  struct Entry {
    std::string path;
    fs::path file;
  };
  std::vector<Entry> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    entries.push_back({"/" + rel, e.path()});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::set<std::string> paths;
  for (const auto& e : entries) paths.insert(e.path);
  std::string hashes;
  for (const auto& script : index_scripts(read_file(dir / "index.html"))) {
    if (!paths.count(script)) die("index.html loads " + script + ", which is not in the page");
    if (!hashes.empty()) hashes += ' ';
    hashes += sha256_policy_form(read_file(dir / script.substr(1)));
  }

  std::ostringstream src;
  src << "// Generated by trelon-embed from the page folder; do not edit.\n"
      << "#include \"app/embedded_page.hpp\"\n\nnamespace tre::pages {\nnamespace {\n\n";
  std::vector<std::size_t> sizes, compressed_sizes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string data = read_file(entries[i].file);
    std::string packed = brotli(data, quality);
    sizes.push_back(data.size());
    compressed_sizes.push_back(packed.size());
    src << "// " << entries[i].path << "\nconst char file_" << i << "[] =\n";
    write_literal(src, packed);
    src << ";\n\n";
  }
  src << "const app::EmbeddedFile files[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "    {" << c_string(entries[i].path) << ", " << c_string(content_type(entries[i].file))
        << ", reinterpret_cast<const unsigned char*>(file_" << i << "), " << compressed_sizes[i]
        << ", " << sizes[i] << "},\n";
  }
  src << "};\n\n}  // namespace\n\n"
      << "const app::EmbeddedPage& embedded_page() {\n"
      << "  static const app::EmbeddedPage page{files, " << entries.size() << ", "
      << c_string(hashes) << "};\n  return page;\n}\n\n}  // namespace tre::pages\n";

  fs::create_directories(out_path.parent_path());
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << src.str();
  if (!out) die("cannot write " + out_path.string());
  return 0;
}
