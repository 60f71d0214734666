#pragma once
// The page files compiled into the program: each stored brotli-compressed under its URL path, with
// the content type and the script hashes for the content-security policy fixed when the program was
// built. Nothing of the page is read from disk at run time.

#include <cstddef>
#include <string_view>

namespace tre::app {

struct EmbeddedFile {
  const char* path;          // "/index.html", "/assets/index-abc.js"
  const char* content_type;  // "text/html; charset=utf-8"
  const unsigned char* data; // brotli stream
  std::size_t size;          // compressed size
  std::size_t original_size; // size after decompression
};

struct EmbeddedPage {
  const EmbeddedFile* files;  // sorted by path (byte order)
  std::size_t count;
  // The SHA-256 of each script that the index page loads, in the policy form 'sha256-<base64>',
  // separated by single blanks; empty when the page loads no script file.
  const char* script_hashes;

  // The file stored under `path`, or nullptr.
  const EmbeddedFile* find(std::string_view path) const {
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      std::string_view p = files[mid].path;
      if (p == path) return &files[mid];
      if (p < path) lo = mid + 1; else hi = mid;
    }
    return nullptr;
  }
};

}  // namespace tre::app

namespace tre::pages {

// The page this executable embeds (defined by the generated page library it links).
const app::EmbeddedPage& embedded_page();

}  // namespace tre::pages
