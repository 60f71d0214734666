/*
 * Tests how per-user folders are chosen and prepared. env_of builds an EnvReader from a fixed map,
 * so config_folder, data_folder and runtime_folder read these variables instead of the process
 * environment. An XDG variable is used only when it holds an absolute path; otherwise the
 * HOME-based default applies, and the application id is appended either way. ensure_private_folder
 * creates a folder or narrows it to mode 0700. It refuses a link, a file, a missing parent and a
 * folder owned by another user.
 */
#include "desktop/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "temp_dir.hpp"

namespace tre::desktop {
namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the reader owns its copy. A missing name gives nullopt,
  // which is kept apart from an empty value.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, XdgHomesJoinedWithTheApplicationId) {
  const std::string id = application_id();
  struct Case {
    std::map<std::string, std::string> env;
    std::string config, data;
  };
  const Case cases[] = {
      {{{"HOME", "/home/pilot"}}, "/home/pilot/.config/" + id, "/home/pilot/.local/share/" + id},
      {{{"HOME", "/home/pilot"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}},
       "/cfg/" + id, "/data/" + id},
      // Relative or empty values are not used, as the base-directory rules ask.
      {{{"HOME", "/home/pilot"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}},
       "/home/pilot/.config/" + id, "/home/pilot/.local/share/" + id},
  };
  for (const auto& c : cases) {
    auto env = env_of(c.env);
    auto config = config_folder(env);
    auto data = data_folder(env);
    ASSERT_TRUE(config);
    ASSERT_TRUE(data);
    EXPECT_EQ(config->string(), c.config);
    EXPECT_EQ(data->string(), c.data);
  }
}

TEST(Folders, RuntimeFolderFallsBackToAPerUserTmpFolder) {
  const std::string id = application_id();
  EXPECT_EQ(runtime_folder(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})).string(),
            "/run/user/1000/" + id);
  // Without XDG_RUNTIME_DIR, the fallback is /tmp/<id>-<uid>, e.g. /tmp/<id>-1000 for uid 1000.
  EXPECT_EQ(runtime_folder(env_of({})).string(), "/tmp/" + id + "-" + std::to_string(getuid()));
  // A relative value is ignored here too, and the second argument replaces the /tmp base.
  EXPECT_EQ(runtime_folder(env_of({{"XDG_RUNTIME_DIR", "run"}}), "/var/tmp").string(),
            "/var/tmp/" + id + "-" + std::to_string(getuid()));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat reports a link's own mode rather than its target's, and the mask keeps the permission,
  // setuid, setgid and sticky bits.
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Folders, PrivateFolderIsCreatedClosedAndCheckedWhenItExists) {
  testing::TempDir tmp;
  const auto fresh = tmp.path() / "fresh";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  ASSERT_TRUE(ensure_private_folder(fresh));  // again: fine

  const auto open_folder = tmp.path() / "open";
  mkdir(open_folder.c_str(), 0777);
  // mkdir's mode is narrowed by the umask, so chmod sets 0777 exactly before ensure_private_folder
  // narrows it.
  chmod(open_folder.c_str(), 0777);
  ASSERT_TRUE(ensure_private_folder(open_folder));
  EXPECT_EQ(mode_of(open_folder), 0700u);

  // A link to a folder, or a file, in its place is refused.
  const auto link = tmp.path() / "link";
  // The link points at a valid private folder and is still refused, so the check applies to the
  // path itself.
  symlink(fresh.c_str(), link.c_str());
  EXPECT_FALSE(ensure_private_folder(link));
  const auto file = tmp.path() / "file";
  FILE* f = fopen(file.c_str(), "w");
  fclose(f);
  EXPECT_FALSE(ensure_private_folder(file));

  // No parent: refused with a sentence.
  auto missing = ensure_private_folder(tmp.path() / "no" / "such");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

TEST(Folders, AnotherUsersFolderIsRefused) {
  // Giving the folder to another uid with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  testing::TempDir tmp;
  const auto theirs = tmp.path() / "theirs";
  mkdir(theirs.c_str(), 0700);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  auto r = ensure_private_folder(theirs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("another user"), std::string::npos);
}

}  // namespace
}  // namespace tre::desktop
