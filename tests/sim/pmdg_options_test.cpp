// The PMDG 777 options commands over throw-away package folders: which aircraft, where its options
// file lies, whether its broadcast is on, and the edit that switches it on (the exact text, the
// backup that never replaces another, a failed write that leaves the file alone).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <sstream>

#include "core/fs.hpp"
#include "sim/pmdg/pmdg_options.hpp"

namespace tre::sim::pmdg {
namespace {

namespace stdfs = std::filesystem;

// Returns a marker instead of an empty string on a failed read, so a comparison with expected text
// fails visibly.
std::string slurp(const stdfs::path& p) {
  auto text = tre::fs::read_file(p);
  return text ? *text : std::string("<unreadable>");
}

// Creates the parent folders first; binary mode writes "\r\n" and other bytes exactly as given.
void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Two simulator folders in a throw-away tree, named by the environment it hands out.
class OptionsTree {
 public:
  // The process id and a per-process counter give each tree its own folder, even across concurrent
  // test runs; both environment values point inside it.
  OptionsTree() {
    static int counter = 0;
    root_ = stdfs::temp_directory_path() /
            ("trelon-pmdg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    stdfs::create_directories(root_);
    vars_["LOCALAPPDATA"] = (root_ / "Local").string();
    vars_["APPDATA"] = (root_ / "Roaming").string();
  }
  // Uses the error_code overload so that cleanup never throws from a destructor.
  ~OptionsTree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // The lambdas capture this and read vars_ and now on each call, so later edits to vars_ take
  // effect; the returned env must not outlive the tree.
  PmdgOptionsEnv env() {
    return {[this](const char* name) -> std::optional<std::string> {
              auto found = vars_.find(name);
              if (found == vars_.end()) return std::nullopt;
              return found->second;
            },
            [this] { return now; }};
  }
  stdfs::path store_file(std::string_view package) const {
    return root_ / "Local" / "Packages" / "Microsoft.Limitless_8wekyb3d8bbwe" / "LocalState" / "WASM" / "MSFS2024" /
           std::string(package) / "work" / "777_Options.ini";
  }
  stdfs::path roaming_file(std::string_view package) const {
    return root_ / "Roaming" / "Microsoft Flight Simulator 2024" / "WASM" / "MSFS2024" / std::string(package) /
           "work" / "777_Options.ini";
  }
  const stdfs::path& root() const { return root_; }
  stdfs::path folder_77w() const { return store_file("pmdg-aircraft-77w").parent_path(); }
  // Sorting puts the plain stamp before the same stamp with "-2", because a string sorts before
  // any longer string that starts with it.
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder_77w(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("777_Options.ini.bak-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<std::string, std::string> vars_;
  // The clock is fixed, so two enable runs in one test fall in the same second.
  std::time_t now = 1'700'000'000;

 private:
  stdfs::path root_;
};

constexpr const char* kTitle = "PMDG 777-300ER Trelon";
// The display path expected for the 77w package: backslash-separated, starting at WASM.
const std::string kDisplay = "WASM\\MSFS2024\\pmdg-aircraft-77w\\work\\777_Options.ini";

// Matching ignores case and accepts "LR" with or without a space and "F", "-F" or "Freighter"; a
// bare 777 without a variant, another model, or an empty title gives no package.
TEST(PmdgDetect, TitlesToPackages) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PMDG 777-300ER", "pmdg-aircraft-77w"},    {"pmdg 777-200LR", "pmdg-aircraft-77l"},
      {"PMDG 777F", "pmdg-aircraft-77f"},         {"Boeing 777-200ER", "pmdg-aircraft-77er"},
      {"PMDG 777-200 LR", "pmdg-aircraft-77l"},   {"PMDG 777 Freighter", "pmdg-aircraft-77f"},
      {"PMDG 777-F", "pmdg-aircraft-77f"},        {"Boeing 777", std::nullopt},
      {"PMDG 737-800", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& [title, package] : cases) EXPECT_EQ(detect_pmdg777(title), package) << title;
}

// The display path keeps everything from the wasm segment on, in its own case and with
// backslashes; without that segment only the file name is kept. Section names are trimmed, freed
// of leading bytes and trailing comments, and lowercased; an unclosed bracket or a key line is not
// a section. A key line splits at the first '=' and both sides are trimmed.
TEST(PmdgDetect, DisplayPathsAndIniLines) {
  EXPECT_EQ(pmdg_display_path("/home/p/.wine/drive_c/x/wasm/MSFS2024/pkg/work/777_Options.ini"),
            "wasm\\MSFS2024\\pkg\\work\\777_Options.ini");
  EXPECT_EQ(pmdg_display_path("/tmp/other/777_Options.ini"), "777_Options.ini");
  EXPECT_EQ(pmdg_display_path(""), "");
  EXPECT_EQ(ini_section_name("\xEF\xBB\xBF  [ SDK ] ; note"), "sdk");
  EXPECT_EQ(ini_section_name("[Other"), std::nullopt);
  EXPECT_EQ(ini_section_name("key=[x]"), std::nullopt);
  EXPECT_EQ(ini_key_value(" A = b=c "), (std::pair<std::string_view, std::string_view>{"A", "b=c"}));
  EXPECT_EQ(ini_key_value("no equals"), std::nullopt);
}

// Section and key names ignore case and CRLF endings are read; only the exact value 1 enables; the
// first copy of the key decides; a key outside the section does not count; and a file with an
// invalid byte reads as Disabled.
TEST(PmdgOptions, StatusOfFixtureFiles) {
  const std::pair<const char*, PmdgState> cases[] = {
      {"[SDK]\nEnableDataBroadcast=1\n", PmdgState::Enabled},
      {"[sdk]\r\nenabledatabroadcast = 1\r\n", PmdgState::Enabled},
      {"[SDK]\nEnableDataBroadcast=0\n", PmdgState::Disabled},
      {"[SDK]\nEnableDataBroadcast=yes\n", PmdgState::Disabled},
      // Partly enabled: the screens' broadcast on, the data broadcast not.
      {"[SDK]\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\n", PmdgState::Disabled},
      // The first line of the key decides.
      {"[SDK]\nEnableDataBroadcast=0\nEnableDataBroadcast=1\n", PmdgState::Disabled},
      {"[Other]\nEnableDataBroadcast=1\n", PmdgState::Disabled},
      {"EnableDataBroadcast=1\n[Other]\nX=1\n", PmdgState::Disabled},
      {"[Other]\nX=1\n[SDK]\nEnableDataBroadcast=1", PmdgState::Enabled},
      {"", PmdgState::Disabled},
      {"[SDK]\nEnableDataBroadcast=1\n\xFF\n", PmdgState::Disabled},  // not text
  };
  for (const auto& [text, state] : cases) {
    OptionsTree tree;
    write(tree.store_file("pmdg-aircraft-77w"), text);
    // A fresh tree for each case, so no file carries over from the case before.
    EXPECT_EQ(crew_pmdg_status(kTitle, tree.env()), (PmdgStatus{state, kDisplay})) << text;
  }
}

// Without an options file, a matching title still reports the display path, with NotFound as its
// state; a title that does not match has no path at all, which JSON writes as null.
TEST(PmdgOptions, StatusWithoutAFileOrAPmdg) {
  OptionsTree tree;
  EXPECT_EQ(crew_pmdg_status("Cessna 172", tree.env()), (PmdgStatus{PmdgState::NotPmdg, std::nullopt}));
  EXPECT_EQ(crew_pmdg_status(kTitle, tree.env()), (PmdgStatus{PmdgState::NotFound, kDisplay}));
  EXPECT_EQ(json::write_compact(pmdg_status_json({PmdgState::NotPmdg, std::nullopt})),
            R"({"state":"notPmdg","path":null})");
  EXPECT_EQ(json::write_compact(pmdg_status_json({PmdgState::Disabled, "x"})), R"({"state":"disabled","path":"x"})");
}

// The store folder wins over the roaming folder once both hold the file; unsetting a variable
// drops its folder from the search, and with no variables set nothing is found.
TEST(PmdgOptions, TheStoreFolderComesFirstAndUnsetVariablesAreSkipped) {
  OptionsTree tree;
  write(tree.roaming_file("pmdg-aircraft-77w"), "[SDK]\nEnableDataBroadcast=1\n");
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), tree.roaming_file("pmdg-aircraft-77w"));
  write(tree.store_file("pmdg-aircraft-77w"), "[SDK]\n");
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), tree.store_file("pmdg-aircraft-77w"));
  tree.vars_.erase("LOCALAPPDATA");
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), tree.roaming_file("pmdg-aircraft-77w"));
  tree.vars_.clear();
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), std::nullopt);
  // A folder of that name is not the file.
  OptionsTree other;
  // A directory at the file's path does not count as the file.
  stdfs::create_directories(other.store_file("pmdg-aircraft-77w"));
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", other.env()), std::nullopt);
}

// In the third case, keys are replaced in place, missing keys go after the section's last
// non-blank line, the second copy keeps 0, and the output gains a final newline the input lacked;
// in the fifth case the new lines take CRLF, as the first line has.
TEST(PmdgOptions, TheEditsExactText) {
  const std::pair<const char*, const char*> cases[] = {
      {"[SDK]\r\nEnableDataBroadcast=0\r\n\r\n[Other]\r\nX=1\r\n",
       "[SDK]\r\nEnableDataBroadcast=1\r\nEnableCDUBroadcast.0=1\r\nEnableCDUBroadcast.1=1\r\nEnableCDUBroadcast.2=1\r\n"
       "\r\n[Other]\r\nX=1\r\n"},
      {"", "[SDK]\nEnableDataBroadcast=1\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\nEnableCDUBroadcast.2=1\n"},
      // Keys found anywhere in the section are replaced where they are, spelled as we spell them;
      // a second copy keeps its value; other sections are untouched.
      {"[Main]\nEnableDataBroadcast=0\n[sdk]\nenablecdubroadcast.1 = 0\nOther=2\nENABLEDATABROADCAST=0\n"
       "EnableDataBroadcast=0\n\n\n[Last]\nY=1",
       "[Main]\nEnableDataBroadcast=0\n[sdk]\nEnableCDUBroadcast.1=1\nOther=2\nEnableDataBroadcast=1\n"
       "EnableDataBroadcast=0\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.2=1\n\n\n[Last]\nY=1\n"},
      // No section: one at the end.
      {"[Main]\nA=1", "[Main]\nA=1\n[SDK]\nEnableDataBroadcast=1\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\n"
                      "EnableCDUBroadcast.2=1\n"},
      // Each untouched line keeps its own ending; new lines take the file's.
      {"\xEF\xBB\xBF[SDK]\r\nA=1\nB=2\r\n[X]\nC=3\n",
       "\xEF\xBB\xBF[SDK]\r\nA=1\nB=2\r\nEnableDataBroadcast=1\r\nEnableCDUBroadcast.0=1\r\nEnableCDUBroadcast.1=1\r\n"
       "EnableCDUBroadcast.2=1\r\n[X]\nC=3\n"},
  };
  // Each expected output is also fed back in, so running the edit twice gives the same text as
  // running it once.
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(enable_pmdg_broadcast_text(before), after) << before;
    // Enabling again changes nothing.
    EXPECT_EQ(enable_pmdg_broadcast_text(after), after) << after;
  }
}

TEST(PmdgOptions, EnableRewritesTheFileAndKeepsABackupOfEachRun) {
  OptionsTree tree;
  const std::string original = "[SDK]\r\nEnableDataBroadcast=0\r\n\r\n[Other]\r\nX=1\r\n";
  const auto file = tree.store_file("pmdg-aircraft-77w");
  write(file, original);

  auto first = crew_pmdg_enable(kTitle, tree.env());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (PmdgStatus{PmdgState::Enabled, kDisplay}));
  const std::string enabled = slurp(file);
  EXPECT_EQ(enabled, enable_pmdg_broadcast_text(original));
  EXPECT_EQ(crew_pmdg_status(kTitle, tree.env()).state, PmdgState::Enabled);

  // Twice within the same second: a second backup beside the first, never over it.
  ASSERT_TRUE(crew_pmdg_enable(kTitle, tree.env()).ok());
  EXPECT_EQ(slurp(file), enabled);
  const auto backups = tree.backups();
  ASSERT_EQ(backups.size(), 2u);
  // The expected stamp is built from tree.now in local time, so it matches whatever time zone the
  // test runs in.
  std::tm local{};
  ::localtime_r(&tree.now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(backups[0], std::string("777_Options.ini.bak-") + stamp);
  EXPECT_EQ(backups[1], std::string("777_Options.ini.bak-") + stamp + "-2");
  // The first backup holds the original text and the second holds the text the first run had
  // already enabled.
  EXPECT_EQ(slurp(tree.folder_77w() / backups[0]), original);
  EXPECT_EQ(slurp(tree.folder_77w() / backups[1]), enabled);
  // The temporary file must be gone after a successful write.
  for (const auto& e : stdfs::directory_iterator(tree.folder_77w())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
  }
}

// A symbolic link named like the temporary file points at another file; after enabling, that file
// is unchanged and the options file is rewritten, so the write does not go through a link at that
// name.
TEST(PmdgOptions, ALinkPlantedAtTheOldTemporaryNameCannotRedirectTheWrite) {
  OptionsTree tree;
  const auto file = tree.store_file("pmdg-aircraft-77w");
  write(file, "[SDK]\nEnableDataBroadcast=0\n");
  const auto victim = tree.folder_77w() / "elsewhere.txt";
  write(victim, "precious");
  stdfs::create_symlink(victim, tree.folder_77w() / "777_Options.ini.tmp");
  ASSERT_TRUE(crew_pmdg_enable(kTitle, tree.env()).ok());
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(slurp(file).starts_with("[SDK]\nEnableDataBroadcast=1\n"));
}

TEST(PmdgOptions, FoundInTheSimulatorsProtonPrefixOrThroughWindowsFormVariables) {
  OptionsTree tree;
  const stdfs::path home = tree.root() / "home";
  const stdfs::path pfx = home / ".local/share/Steam/steamapps/compatdata/2537590/pfx";
  const stdfs::path file = pfx / "drive_c/users/steamuser/AppData/Roaming/Microsoft Flight Simulator 2024/WASM/MSFS2024/"
                                 "pmdg-aircraft-77w/work/777_Options.ini";
  write(file, "[SDK]\nEnableDataBroadcast=1\n");
  stdfs::create_directories(pfx / "dosdevices");
  // Windows-form paths resolve through the prefix's dosdevices/c: link, which is why the expected
  // path below runs through it and not through drive_c.
  stdfs::create_directory_symlink("../drive_c", pfx / "dosdevices" / "c:");

  // Nothing set but HOME: the prefix of Microsoft Flight Simulator 2024 in Steam's library.
  tree.vars_ = {{"HOME", home.string()}};
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), file);
  EXPECT_EQ(crew_pmdg_status(kTitle, tree.env()).state, PmdgState::Enabled);
  // APPDATA in Windows form, converted in the prefix WINEPREFIX names.
  tree.vars_ = {{"WINEPREFIX", pfx.string()}, {"APPDATA", R"(C:\users\steamuser\AppData\Roaming)"}};
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()),
            pfx / "dosdevices/c:/users/steamuser/AppData/Roaming/Microsoft Flight Simulator 2024/WASM/MSFS2024/"
                  "pmdg-aircraft-77w/work/777_Options.ini");
  // A relative value is never resolved against the working folder, and an explicit value wins over
  // what Steam's folders hold.
  stdfs::current_path(pfx / "drive_c/users/steamuser/AppData");
  // The working folder holds a "Roaming" folder with the file in it, so resolving the relative
  // value would find the file; the explicit APPDATA also keeps the search away from the prefix
  // under HOME.
  tree.vars_ = {{"HOME", home.string()}, {"APPDATA", "Roaming"}};
  EXPECT_EQ(find_pmdg_options_file("pmdg-aircraft-77w", tree.env()), std::nullopt);
  // The working folder is process-wide, so it is moved back into the tree before the tree is
  // removed.
  stdfs::current_path(tree.root());
}

TEST(PmdgOptions, EnableFailuresTellThePilotWhatToAdd) {
  const std::string lines =
      "\nEnableDataBroadcast=1\nEnableCDUBroadcast.0=1\nEnableCDUBroadcast.1=1\nEnableCDUBroadcast.2=1";
  OptionsTree tree;
  // Without a file, the message lists the lines to add, starting on a new line.
  EXPECT_EQ(crew_pmdg_enable(kTitle, tree.env()).error().message,
            "The 777 options file was not found. Add these lines to the [SDK] section of 777_Options.ini yourself:" +
                lines);
  // A title that does not match gives the same message as a missing file.
  EXPECT_EQ(crew_pmdg_enable("Cessna 172", tree.env()).error().message,
            crew_pmdg_enable(kTitle, tree.env()).error().message);

  const auto file = tree.store_file("pmdg-aircraft-77w");
  write(file, "[SDK]\nEnableDataBroadcast=0\n");
  // The new text cannot be written: files may grow no larger than the old text (the backup fits).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = std::string_view("[SDK]\nEnableDataBroadcast=0\n").size();
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handler are restored straight after the call, before any assertion
  // could return early.
  auto failed = crew_pmdg_enable(kTitle, tree.env());
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Could not write the 777 options file. Add these lines to its [SDK] section yourself:" + lines);
  // The failed write leaves the file as it was, keeps the backup already made, and leaves no
  // temporary file behind.
  EXPECT_EQ(slurp(file), "[SDK]\nEnableDataBroadcast=0\n");
  EXPECT_EQ(tree.backups().size(), 1u);  // the backup stays
  for (const auto& e : stdfs::directory_iterator(tree.folder_77w())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace tre::sim::pmdg
