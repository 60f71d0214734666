#pragma once
// The processes of a program as the resource benches measure them from outside, through /proc:
// starting one in a process group of its own, its tree, memory (PSS, RSS, physical footprint)
// and CPU time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- processes ----------------------------------------------------------------------------

// With `output`, the program's standard output goes to that file; with `input`, its standard input
// reads from that descriptor.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& output = {}, int input = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A process group of its own, so the program and the processes it starts end together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (input >= 0) posix_spawn_file_actions_adddup2(&files, input, STDIN_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start " + args[0]);
  return pid;
}

inline void end_group(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    sleep_ms(50);
    if (i == 99) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  kill(-pid, SIGKILL);  // whatever of the group is left (WebKit's processes follow the program)
  sleep_ms(300);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string first_line(const fs::path& path) {
  std::string text = read_text(path);
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load() {
  std::istringstream in(read_text("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The process and everything below it.
inline std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    children.emplace(parent_of(pid), pid);
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

// The one process of `root`'s tree (`root` included) whose executable is `program`: the copy a
// benchmark started, through a WebDriver session or directly, never another copy running on the
// machine (a test run from the same build, another benchmark). Throws when the tree holds none or
// more than one, so a benchmark measures what it started or nothing.
inline pid_t started_program(pid_t root, const fs::path& program) {
  const fs::path wanted = fs::canonical(program);
  std::vector<pid_t> found;
  for (pid_t pid : tree(root)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == wanted && !ec) found.push_back(pid);
  }
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " copies of " + wanted.string() +
                             " run below process " + std::to_string(root) + "; the benchmark needs exactly one");
  }
  return found.front();
}

struct Memory {
  std::string name;
  long pss_kb = 0, rss_kb = 0, pss_anon_kb = 0, pss_file_kb = 0;
};

// The process's command name, as the kernel keeps it (cut at 15 characters: "WebKitWebProces").
inline std::string process_name(pid_t pid) { return first_line("/proc/" + std::to_string(pid) + "/comm"); }

inline Memory memory_of(pid_t pid) {
  Memory m;
  m.name = process_name(pid);
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line, key;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long value = 0;
    if (!(fields >> key >> value)) continue;  // the first line names the range
    if (key == "Rss:") m.rss_kb = value;
    if (key == "Pss:") m.pss_kb = value;
    if (key == "Pss_Anon:") m.pss_anon_kb = value;
    if (key == "Pss_File:") m.pss_file_kb = value;
  }
  return m;
}

inline long cpu_ticks(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// One thread's counters: its run time on a CPU in nanoseconds (schedstat, exact, where the
// clock-tick counts of stat are too coarse for an idle program) and its context switches, each one
// the thread going to sleep or being put aside, so a count of wake-ups.
struct ThreadSample {
  std::string process, thread;
  long long run_ns = 0;
  long switches = 0;
};

// Every thread of every process of `pids`, by thread id.
inline std::map<pid_t, ThreadSample> thread_samples(const std::vector<pid_t>& pids) {
  std::map<pid_t, ThreadSample> out;
  for (pid_t pid : pids) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string process = process_name(pid);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "task", ec)) {
      ThreadSample t;
      t.process = process;
      t.thread = first_line(entry.path() / "comm");
      std::istringstream sched(read_text(entry.path() / "schedstat"));
      sched >> t.run_ns;
      std::istringstream status(read_text(entry.path() / "status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          t.switches += std::stol(line.substr(line.find(':') + 1));
        }
      }
      out[std::stoi(entry.path().filename().string())] = std::move(t);
    }
  }
  return out;
}

// The physical pages the processes use, each counted once however many of them map it: what the
// program occupies as a whole, unlike PSS unaffected by other programs that map the same libraries.
// Reading page frame numbers needs CAP_SYS_ADMIN; without it the answer is empty.
inline std::optional<long> footprint_kb(const std::vector<pid_t>& pids) {
  std::set<std::uint64_t> frames;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(1 << 16);
  for (pid_t pid : pids) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::string line;
    while (std::getline(maps, line)) {
      std::uint64_t from = 0, to = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) continue;
      if (line.find("[vsyscall]") != std::string::npos) continue;
      for (std::uint64_t at = from / page; at < to / page;) {
        const std::uint64_t count = std::min<std::uint64_t>(entries.size(), to / page - at);
        ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got / 8; ++i) {
          if ((entries[i] >> 63) & 1) frames.insert(entries[i] & ((1ULL << 55) - 1));
        }
        at += static_cast<std::uint64_t>(got) / 8;
      }
    }
    close(pagemap);
  }
  if (frames.empty() || (frames.size() == 1 && *frames.begin() == 0)) return std::nullopt;
  return static_cast<long>(frames.size() * page / 1024);
}

// One line per process and the total, PSS (RSS) in MB.
inline long report_memory(const std::string& label, pid_t root) {
  long pss = 0, rss = 0, anon = 0;
  std::string parts;
  for (pid_t pid : tree(root)) {
    Memory m = memory_of(pid);
    if (m.pss_kb == 0) continue;
    pss += m.pss_kb;
    rss += m.rss_kb;
    anon += m.pss_anon_kb;
    char line[200];
    std::snprintf(line, sizeof line, "    %-22s PSS %6.1f MB (anon %6.1f, file %5.1f)  RSS %6.1f MB\n",
                  m.name.c_str(), m.pss_kb / 1024.0, m.pss_anon_kb / 1024.0, m.pss_file_kb / 1024.0,
                  m.rss_kb / 1024.0);
    parts += line;
  }
  auto footprint = footprint_kb(tree(root));
  std::printf("  %s: PSS %.1f MB (anon %.1f), RSS %.1f MB in all; footprint %s\n%s", label.c_str(),
              pss / 1024.0, anon / 1024.0, rss / 1024.0, footprint ? (std::to_string(*footprint / 1024) + " MB").c_str() : "unknown",
              parts.c_str());
  std::fflush(stdout);
  return pss;
}

}  // namespace bench
