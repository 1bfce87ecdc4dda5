// Injected I/O failures for the crash-safety tests: once armed, the container's positioned writes
// stop after a budget of bytes, or its n-th flush (fsync, fdatasync, directory flush) or rename
// strikes, as a killed process, a full disk or a failing device would. Only the test module arms
// it; the extension module itself never does, so its calls take the unarmed path.
#pragma once

#include <cstdint>
#include <vector>

namespace qov {

// The calls a fault can strike.
enum class FaultPoint {
  kWrite,      // positioned writes, counted in bytes
  kFsync,      // fsync(2) of a file
  kFdatasync,  // fdatasync(2) of a file
  kDirSync,    // fsync(2) of a directory, making a name created, renamed or removed there last
  kRename,     // rename(2)
};

enum class FaultAction {
  kKill,  // the process is killed (SIGKILL) where the fault strikes
  kFail,  // the call fails with `error_code` (a write after writing up to the budget)
};

struct InjectedFault {
  FaultPoint point = FaultPoint::kWrite;
  // kWrite: the bytes written before the fault strikes; otherwise the calls of that kind that
  // succeed before it (0: the first one strikes). A flush or rename that strikes is not made.
  std::uint64_t at = UINT64_MAX;
  FaultAction action = FaultAction::kFail;
  int error_code = 0;
  // A sticky fault keeps failing every later write, truncation, flush and rename (a full disk, a
  // dead device); otherwise only the one call fails and the device recovers.
  bool sticky = false;
};

void arm_fault(const InjectedFault& fault);
void disarm_fault();

// One call through the armed fault: a write with the running byte total at its end, or a flush or
// rename with its number among the calls of its kind (from 0). The points where a failure
// changes what lands on disk.
struct FaultEvent {
  FaultPoint point;
  std::uint64_t value;
};
std::vector<FaultEvent> fault_log();

}  // namespace qov
