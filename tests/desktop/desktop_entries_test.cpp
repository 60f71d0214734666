/*
 * Tests the desktop integration on disk. exec_argument quotes one argument for an entry's Exec
 * line, set_launch_at_login writes or removes the autostart entry, and install_url_handler writes
 * the scheme-handler launcher but only rewrites it when its text differs. install_app_icons fills
 * the per-user hicolor theme, and current_executable finds this program. Each test that writes
 * files works in a TempDir. A file left alone is recognised by an unchanged inode number between
 * two stat calls.
 */
#include "desktop/desktop_entries.hpp"
#include "desktop/icons.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "core/fs.hpp"
#include "temp_dir.hpp"

namespace tre::desktop {
namespace {
namespace fs = std::filesystem;

// Turns read_file's error result into nullopt so that tests can assert on presence; the error
// itself is dropped.
std::optional<std::string> read_text(const fs::path& file) {
  auto r = tre::fs::read_file(file);
  if (!r) return std::nullopt;
  return *r;
}

TEST(DesktopEntries, ExecArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* written;  // as it stands in the entry file
  };
  // Plain arguments pass through unchanged, while an empty argument or one with a space or shell
  // characters is wrapped in double quotes. Inside quotes, each double quote, $, ` and backslash
  // gets an escape, which the raw strings show as doubled backslashes, as the file holds them. %
  // is doubled whether quoted or not, e.g. "/opt/100%/x" becomes "/opt/100%%/x".
  const Case cases[] = {
      {"/usr/bin/trelon-acars", "/usr/bin/trelon-acars"},
      {"--minimized", "--minimized"},
      {"", R"("")"},
      {"/home/pilot/My Apps/trelon", R"("/home/pilot/My Apps/trelon")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/100% x", R"("/opt/100%% x")"},
      {"/opt/it's;&|", R"("/opt/it's;&|")"},
  };
  for (const auto& c : cases) {
    auto r = exec_argument(c.arg);
    ASSERT_TRUE(r) << c.arg;
    EXPECT_EQ(*r, c.written) << c.arg;
  }
  // Control characters such as newline, tab and bell have no written form, so exec_argument fails
  // instead of returning a value.
  EXPECT_FALSE(exec_argument("/opt/new\nline"));
  EXPECT_FALSE(exec_argument("/opt/tab\there"));
  EXPECT_FALSE(exec_argument("/opt/bell\a"));
}

TEST(DesktopEntries, AutostartEntryWrittenAndRemoved) {
  testing::TempDir tmp;
  const fs::path config = tmp.path() / "config";
  const fs::path exe = "/opt/trelon acars/trelon-acars";
  const fs::path entry = config / "autostart" / (std::string(application_id()) + ".desktop");
  EXPECT_EQ(autostart_entry_path(config), entry);

  ASSERT_TRUE(set_launch_at_login(true, config, exe, {"--minimized"}));
  auto text = read_text(entry);
  ASSERT_TRUE(text);
  // The program path contains a space, so Exec quotes it; "--minimized" needs no quoting.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Trelon ACARS\n"
            "Comment=Pilot client of Trelon Vorurura\n"
            "Exec=\"/opt/trelon acars/trelon-acars\" --minimized\n"
            "Icon=" + std::string(application_id()) + "\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // On again: the same file, nothing left behind from the write.
  ASSERT_TRUE(set_launch_at_login(true, config, exe, {"--minimized"}));
  // Only one file in the autostart folder after a second enable means no temporary file from the
  // write is left beside the entry.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(config / "autostart")) ++files;
  EXPECT_EQ(files, 1u);

  // A moved program gets its entry rewritten.
  ASSERT_TRUE(set_launch_at_login(true, config, "/usr/bin/trelon-acars", {"--minimized"}));
  // The new path has no space, so it is written unquoted.
  EXPECT_NE(read_text(entry)->find("\nExec=/usr/bin/trelon-acars --minimized\n"), std::string::npos);

  ASSERT_TRUE(set_launch_at_login(false, config, exe, {"--minimized"}));
  EXPECT_FALSE(fs::exists(entry));
  // Turning launch at login off when no entry exists still succeeds.
  ASSERT_TRUE(set_launch_at_login(false, config, exe, {"--minimized"}));  // already off
}

TEST(DesktopEntries, LaunchAtLoginFailureIsASentence) {
  testing::TempDir tmp;
  // The autostart folder cannot be made: a file stands where it should be.
  const fs::path config = tmp.path();
  // A plain file at config/autostart makes creating that folder fail.
  FILE* f = fopen((config / "autostart").c_str(), "w");
  fclose(f);
  auto r = set_launch_at_login(true, config, "/usr/bin/trelon-acars", {"--minimized"});
  ASSERT_FALSE(r);
  // rfind(prefix, 0) == 0 is a starts-with check: the message opens with this sentence, and
  // details may follow it.
  EXPECT_EQ(r.error().message.rfind("Could not turn on launch at login.", 0), 0u) << r.error().message;
}

TEST(DesktopEntries, UrlHandlerWrittenOnceWithTheSchemeMimeType) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path exe = "/usr/bin/trelon-acars";
  // The returned value reports whether the entry was written, so the first install gives true.
  auto first = install_url_handler(data, exe, "trelon-acars", false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  const fs::path entry = url_handler_entry_path(data);
  EXPECT_EQ(entry, data / "applications" / (std::string(application_id()) + ".desktop"));
  auto text = read_text(entry);
  ASSERT_TRUE(text);
  // %u is the desktop-entry field code that receives the URL being opened.
  EXPECT_NE(text->find("\nExec=/usr/bin/trelon-acars %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/trelon-acars;\n"), std::string::npos);
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  // The launcher in the applications menu, under the application icon, owning the window whose
  // class is the identifier.
  const std::string id = application_id();
  EXPECT_EQ(text->find("NoDisplay"), std::string::npos);
  EXPECT_NE(text->find("\nIcon=" + id + "\n"), std::string::npos);
  EXPECT_NE(text->find("\nStartupWMClass=" + id + "\n"), std::string::npos);
  EXPECT_NE(text->find("\nCategories="), std::string::npos);

  // Equal inode numbers before and after the second call are taken to mean the file was not
  // replaced.
  struct stat before {};
  stat(entry.c_str(), &before);
  auto second = install_url_handler(data, exe, "trelon-acars", false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // unchanged: left alone
  struct stat after {};
  stat(entry.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A changed entry (another build, an edit) is put right.
  ASSERT_TRUE(tre::fs::write_file_atomic(entry, "[Desktop Entry]\nExec=/old/path %u\n"));
  auto third = install_url_handler(data, exe, "trelon-acars", false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  EXPECT_EQ(read_text(entry), text);
}

TEST(DesktopEntries, AppIconGoesIntoThePerUserIconTheme) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  ASSERT_TRUE(install_app_icons(data));
  const std::string id = application_id();
  const fs::path theme = data / "icons" / "hicolor";
  for (const char* sub : {"16x16", "32x32", "48x48", "128x128", "256x256"}) {
    auto png = read_text(theme / sub / "apps" / (id + ".png"));
    ASSERT_TRUE(png) << sub;
    // A PNG file's signature has "PNG" at bytes 1 to 3, after its first byte.
    EXPECT_EQ(png->substr(1, 3), "PNG") << sub;
  }
  auto svg = read_text(theme / "scalable" / "apps" / (id + ".svg"));
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("<svg"), std::string::npos);
  EXPECT_EQ(app_icon_png(32).substr(1, 3), "PNG");
  // 33 is not one of the installed sizes, so app_icon_png returns an empty string.
  EXPECT_TRUE(app_icon_png(33).empty());

  // Already in place: left alone.
  const fs::path one = theme / "32x32" / "apps" / (id + ".png");
  struct stat before {};
  stat(one.c_str(), &before);
  ASSERT_TRUE(install_app_icons(data));
  struct stat after {};
  stat(one.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(DesktopEntries, CurrentExecutableIsThisProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  // The test binary is named desktop_tests, so this checks that the running process's own file is
  // found.
  EXPECT_EQ(exe->filename(), "desktop_tests");
}

}  // namespace
}  // namespace tre::desktop
