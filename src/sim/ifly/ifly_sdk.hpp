#pragma once
// The iFly 737 MAX plugin's objects in their Linux form. On Windows the plugin publishes a named
// file mapping guarded by a named mutex and takes commands as WM_COPYDATA messages to its window.
// Here (a bridge running beside the simulator in its compatibility layer publishes them):
//   - the block: POSIX shared memory under the mapping's name, read-only, at least 3240 bytes;
//   - its lock: a POSIX named semaphore under the mutex's name (optional), taken and given back;
//   - the window: a Unix datagram socket in the abstract namespace named after the window title,
//     taking each 34-byte command record as one datagram.
// The window message the plugin registers has no counterpart: the socket carries only its records.
//
// Both objects live in a folder every local account can write to, so each is opened without
// waiting (a FIFO planted under the name must not hold the caller) and accepted only when it is a
// regular object, belongs to this account and is large enough. The block is never mapped: it is read with pread on
// the descriptor kept open, so a block that shrinks later makes a read fail instead of raising
// SIGBUS. The semaphore must be mapped to be used; it is checked on the descriptor it is mapped
// from, so a foreign or empty one is never touched.

#include <semaphore.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/ifly/ifly_fields.hpp"

namespace tre::sim::ifly {

struct IflySdkNames {
  std::string block = "/iFly737MAX_SDK_FileMappingObject";
  std::string mutex = "/iFly737MAX_SDK_Mutex";
  // Where named semaphores live (glibc keeps "sem.NAME" in the shared-memory folder).
  std::string semaphore_folder = "/dev/shm";
  std::vector<std::string> windows = {"iFly Plugin - MSFS2024", "iFly Plugin"};  // tried in order
  std::uint32_t lock_wait_ms = 50;
};

// The opened block and lock. Move-only; releasing it unmaps and closes them.
class IflySdkObjects {
 public:
  // None when the block is absent, too small, not a regular object or another account's. A lock
  // that is absent, too small or another account's is left out.
  static std::optional<IflySdkObjects> open(const IflySdkNames& names);

  IflySdkObjects(IflySdkObjects&& other) noexcept;
  IflySdkObjects& operator=(IflySdkObjects&& other) noexcept;
  IflySdkObjects(const IflySdkObjects&) = delete;
  IflySdkObjects& operator=(const IflySdkObjects&) = delete;
  ~IflySdkObjects();

  // The first 3240 bytes, copied under the lock when there is one. The copy is taken also when
  // the lock is not had within `wait_ms`: a stuck plugin must not stop the crew. None when the
  // block has become shorter or cannot be read: the objects should then be opened afresh.
  std::optional<std::vector<std::uint8_t>> copy(std::uint32_t wait_ms) const;

 private:
  IflySdkObjects() = default;
  void release();
  int block_ = -1;
  sem_t* lock_ = nullptr;
};

enum class IflySendResult : std::uint8_t { Sent, NoWindow, Busy };

// Sends one record to the first window that exists, without ever waiting: a plugin that does not
// keep up gets Busy rather than stalling the caller.
IflySendResult send_ifly_record(const IflySdkNames& names, const std::array<std::uint8_t, kCommandBytes>& record);

}  // namespace tre::sim::ifly
