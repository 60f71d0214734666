#include "app/base_url.hpp"
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tre {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(SettingsForms, DefaultFileBytes) {
  EXPECT_EQ(settings_file_text(Settings{}),
            "{\n"
            "  \"sim\": \"auto\",\n"
            "  \"launchAtLogin\": false,\n"
            "  \"units\": \"kg\",\n"
            "  \"baseUrlOverride\": null,\n"
            "  \"radio\": false\n"
            "}");
  EXPECT_EQ(settings_compact(Settings{}),
            R"({"sim":"auto","launchAtLogin":false,"units":"kg","baseUrlOverride":null,"radio":false})");
}

TEST(SettingsForms, EveryValueAndEscapes) {
  Settings s;
  s.sim = SimChoice::Xplane;
  s.launch_at_login = true;
  s.units = WeightUnit::Lb;
  s.base_url_override = std::string("http://x/\"q\"\\\b\t\n\f\r\x01\x1f\x7f \xC3\xA9");
  s.radio = true;
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"sim\": \"xplane\",\n"
            "  \"launchAtLogin\": true,\n"
            "  \"units\": \"lb\",\n"
            "  \"baseUrlOverride\": \"http://x/\\\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\",\n"
            "  \"radio\": true\n"
            "}");
  // Both forms read back to the same record.
  EXPECT_EQ(*parse_settings_text(settings_file_text(s)), s);
  EXPECT_EQ(*parse_settings_text(settings_compact(s)), s);
  s.sim = SimChoice::Msfs;
  EXPECT_EQ(settings_compact(s).substr(0, 14), R"({"sim":"msfs",)");
}

TEST(SettingsRead, AcceptedForms) {
  struct Case {
    const char* name;
    const char* text;
    Settings expected;
  };
  Settings custom;
  custom.sim = SimChoice::Msfs;
  custom.launch_at_login = true;
  custom.units = WeightUnit::Lb;
  custom.base_url_override = "  http://localhost:8080/  ";
  custom.radio = true;
  Settings msfs_only;
  msfs_only.sim = SimChoice::Msfs;
  Settings lb_only;
  lb_only.units = WeightUnit::Lb;
  Settings radio_only;
  radio_only.radio = true;

  const Case cases[] = {
      {"empty object", "{}", Settings{}},
      {"all keys", R"({"sim":"msfs","launchAtLogin":true,"units":"lb","baseUrlOverride":"  http://localhost:8080/  ","radio":true})", custom},
      {"keys in another order", R"({"radio":true,"units":"lb","baseUrlOverride":"  http://localhost:8080/  ","launchAtLogin":true,"sim":"msfs"})", custom},
      {"extra keys skipped", R"({"theme":{"a":[1,2]},"sim":"msfs","zz":null})", msfs_only},
      {"null override", R"({"baseUrlOverride":null,"radio":true})", radio_only},
      {"enumeration as object", R"({"units":{"lb":null}})", lb_only},
      {"empty array", "[]", Settings{}},
      {"array of one", R"(["msfs"])", msfs_only},
      {"array of all five", R"(["msfs",true,"lb","  http://localhost:8080/  ",true])", custom},
      {"array with enumeration object", R"(["auto",false,{"lb":null}])", lb_only},
      {"white space around", " \n\t{ \"sim\" : \"msfs\" }\r\n ", msfs_only},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(SettingsRead, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate key", R"({"sim":"auto","sim":"msfs"})", "duplicate field `sim`"},
      {"unknown unit", R"({"sim":"msfs","units":"st"})", "unknown variant `st`, expected one of `kg`, `lb`"},
      {"unit case", R"({"units":"KG"})", "unknown variant `KG`, expected one of `kg`, `lb`"},
      {"sim case", R"({"sim":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `msfs`, `xplane`"},
      {"sim as number", R"({"sim":1})", "invalid type: integer `1`, expected one of `auto`, `msfs`, `xplane`"},
      {"flag as text", R"({"launchAtLogin":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"flag as null", R"({"radio":null})", "invalid type: null, expected a boolean"},
      {"override as number", R"({"baseUrlOverride":5})", "invalid type: integer `5`, expected a string"},
      {"array too long", R"(["auto",false,"kg",null,false,1])", "invalid length 6, expected struct Settings with 5 elements"},
      {"text", R"("auto")", "invalid type: string \"auto\", expected struct Settings"},
      {"null", "null", "invalid type: null, expected struct Settings"},
      {"number", "7", "invalid type: integer `7`, expected struct Settings"},
      {"trailing text", R"({"sim":"msfs"} {})", "trailing characters at line 1 column 16"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_text(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tre-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "config" / "settings.json";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path dir_;
  stdfs::path path_;
};

TEST_F(SettingsFiles, StartUpReadingFallsBackToDefaults) {
  stdfs::create_directories(path_.parent_path());
  Settings msfs;
  msfs.sim = SimChoice::Msfs;
  struct Case {
    const char* name;
    std::string bytes;
    Settings expected;
  };
  const Case cases[] = {
      {"valid", R"({"sim":"msfs","other":1})", msfs},
      {"bad unit spoils every key", R"({"sim":"msfs","units":"st"})", Settings{}},
      {"valid object then text", R"({"sim":"msfs"}x)", Settings{}},
      {"duplicate key", R"({"sim":"msfs","sim":"msfs"})", Settings{}},
      {"not UTF-8", "{\"sim\":\"msfs\",\"baseUrlOverride\":\"\xFF\"}", Settings{}},
      {"byte order mark", "\xEF\xBB\xBF{\"sim\":\"msfs\"}", Settings{}},
      {"empty file", "", Settings{}},
  };
  for (const auto& c : cases) {
    put(path_, c.bytes);
    EXPECT_EQ(read_settings_file(path_), c.expected) << c.name;
    EXPECT_EQ(slurp(path_), c.bytes) << c.name << ": the file is never touched";
  }
  EXPECT_EQ(read_settings_file(dir_ / "missing.json"), Settings{});
  EXPECT_EQ(read_settings_file(dir_), Settings{});  // a folder, not a file
}

// Launch at login as the shell would do it, recording every switch.
struct FakeEffects {
  bool registered = false;
  bool fail_switch = false;
  std::vector<bool> switches;
  std::vector<SimChoice> applied;

  SettingsEffects effects() {
    return SettingsEffects{
        [this](bool on) -> Status {
          switches.push_back(on);
          if (fail_switch) return fail("denied");
          registered = on;
          return {};
        },
        [this](SimChoice c) { applied.push_back(c); },
    };
  }
};

TEST_F(SettingsFiles, SaveWritesAppliesAndReplaces) {
  SettingsCell cell;
  FakeEffects fx;
  Settings next;
  next.sim = SimChoice::Xplane;
  next.launch_at_login = true;

  auto r = save_settings(cell, path_, next, fx.effects());  // the folder does not exist yet
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, next);
  EXPECT_EQ(cell.get(), next);
  EXPECT_EQ(slurp(path_), settings_file_text(next));
  EXPECT_FALSE(stdfs::exists(dir_ / "config" / "settings.json.tmp"));
  EXPECT_EQ(fx.switches, std::vector<bool>{true});
  EXPECT_EQ(fx.applied, std::vector<SimChoice>{SimChoice::Xplane});
  EXPECT_EQ(read_settings_file(path_), next);

  // The same record again: no switch, no restart of the simulator links.
  ASSERT_TRUE(save_settings(cell, path_, next, fx.effects()).ok());
  EXPECT_EQ(fx.switches.size(), 1u);
  EXPECT_EQ(fx.applied.size(), 1u);

  // Only a new override: the file changes, nothing else is touched.
  Settings with_url = next;
  with_url.base_url_override = "http://localhost:8080/";
  ASSERT_TRUE(save_settings(cell, path_, with_url, fx.effects()).ok());
  EXPECT_EQ(slurp(path_), settings_file_text(with_url));
  EXPECT_EQ(fx.switches.size(), 1u);
  EXPECT_EQ(fx.applied.size(), 1u);
  EXPECT_EQ(cell.get(), with_url);
}

// An address start-up would not use is refused on saving, with the reason, and nothing changes;
// a blank one means none and is saved.
TEST_F(SettingsFiles, SaveRefusesAnAddressStartUpWouldNotUse) {
  SettingsCell cell;
  FakeEffects fx;
  ASSERT_TRUE(save_settings(cell, path_, Settings{}, fx.effects()).ok());
  const std::string saved = slurp(path_);
  struct Case {
    const char* address;
    std::string_view reason;
  };
  const Case cases[] = {
      {"javascript:alert(1)", kAddressScheme},
      {"ftp://files.trelon.example", kAddressScheme},
      {"http://crew.trelon.example", kAddressScheme},
      {"https://crew.trelon.example:99999", kAddressUnreadable},
      {"https://pilot@crew.trelon.example", kAddressHasUser},
      {"https://crew.trelon.example/?x=1", kAddressHasUser},
      {"https://crew trelon.example", kAddressHasSpace},
  };
  for (const auto& c : cases) {
    Settings next;
    next.base_url_override = c.address;
    auto r = save_settings(cell, path_, next, fx.effects());
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message, c.reason) << c.address;
    EXPECT_EQ(choose_base_url(std::string(c.address)), kBuiltInBaseUrl) << c.address;
  }
  EXPECT_EQ(slurp(path_), saved);
  EXPECT_EQ(cell.get(), Settings{});
  for (const char* fine : {"  ", "https://crew.trelon.example:8443/", "http://[::1]:8080"}) {
    Settings next;
    next.base_url_override = fine;
    EXPECT_TRUE(save_settings(cell, path_, next, fx.effects()).ok()) << fine;
  }
}

TEST_F(SettingsFiles, SaveFailureMatrix) {
  Settings original;
  original.units = WeightUnit::Lb;
  const std::string original_bytes = settings_file_text(original);

  Settings next = original;
  next.sim = SimChoice::Msfs;
  next.launch_at_login = true;

  enum class Break { LaunchAtLogin, Folder, TempFile, Rename };
  struct Case {
    const char* name;
    Break what;
    const char* error;
    std::vector<bool> switches;  // the launch-at-login calls made
  };
  const Case cases[] = {
      {"launch at login refused", Break::LaunchAtLogin, "Could not change the launch at login setting.", {true}},
      {"folder cannot be made", Break::Folder, "Could not save settings.", {true, false}},
      {"temporary file cannot be written", Break::TempFile, "Could not save settings.", {true, false}},
      {"rename refused", Break::Rename, "Could not save settings.", {true, false}},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(dir_ / "config");
    stdfs::remove_all(dir_ / "blocker");
    stdfs::create_directories(dir_ / "config");
    auto path = path_;
    FakeEffects fx;
    switch (c.what) {
      case Break::LaunchAtLogin:
        fx.fail_switch = true;
        put(path, original_bytes);
        break;
      case Break::Folder:
        // A folder below a regular file cannot be made, not even by root.
        put(dir_ / "blocker", "");
        path = dir_ / "blocker" / "config" / "settings.json";
        break;
      case Break::TempFile:
        // No file may grow at all: the temporary file cannot take the new text.
        put(path, original_bytes);
        break;
      case Break::Rename:
        // The target is a folder that is not empty: the rename over it fails.
        stdfs::create_directories(path / "inside");
        break;
    }
    SettingsCell cell(original);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    if (c.what == Break::TempFile) {
      rlimit none = before;
      none.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    auto r = save_settings(cell, path, next, fx.effects());
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(cell.get(), original) << c.name << ": the record stays";
    EXPECT_TRUE(fx.applied.empty()) << c.name << ": the simulator choice is not applied";
    EXPECT_EQ(fx.switches, c.switches) << c.name;
    EXPECT_FALSE(fx.registered) << c.name << ": launch at login ends as it was";
    if (c.what == Break::LaunchAtLogin || c.what == Break::TempFile) {
      EXPECT_EQ(slurp(path), original_bytes) << c.name << ": the file stays";
    }
    if (c.what == Break::Rename) {
      EXPECT_TRUE(stdfs::is_directory(path)) << c.name;
    }
    if (stdfs::is_directory(dir_ / "config")) {
      for (const auto& e : stdfs::directory_iterator(dir_ / "config")) {
        EXPECT_NE(e.path().extension(), ".tmp") << c.name << ": a temporary file is left: " << e.path();
      }
    }
  }
}

TEST_F(SettingsFiles, FailureWithoutLaunchChangeMakesNoSwitch) {
  put(dir_ / "blocker", "");
  SettingsCell cell;
  FakeEffects fx;
  Settings next;
  next.radio = true;
  auto r = save_settings(cell, dir_ / "blocker" / "settings.json", next, fx.effects());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Could not save settings.");
  EXPECT_TRUE(fx.switches.empty());
  EXPECT_EQ(cell.get(), Settings{});
}

TEST(SettingsCellTest, LockedAccess) {
  SettingsCell cell;
  Settings s;
  s.radio = true;
  cell.replace(s);
  EXPECT_TRUE(cell.get().radio);
  EXPECT_EQ(cell.with_lock([](const Settings& v) { return v.units; }), WeightUnit::Kg);
}

}  // namespace
}  // namespace tre
