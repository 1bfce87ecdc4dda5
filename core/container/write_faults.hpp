// Injected write failures for the crash-safety tests: once armed, the container's positioned
// writes stop after a budget of bytes, as a killed process, a full disk or a failing device would
// stop them. Only the test module arms it; the extension module itself never does, so its writes
// take the unarmed path.
#pragma once

#include <cstdint>
#include <vector>

namespace qov {

enum class FaultAction {
  kKill,  // the process is killed (SIGKILL) once the budget is written
  kFail,  // the write crossing the budget fails with `error_code` after writing up to it
};

struct WriteFault {
  std::uint64_t budget = UINT64_MAX;  // bytes written before the fault strikes
  FaultAction action = FaultAction::kFail;
  int error_code = 0;
  // A sticky fault keeps failing every later write, truncation and flush (a full disk, a dead
  // device); otherwise only the one write fails and the device recovers.
  bool sticky = false;
};

void arm_write_fault(const WriteFault& fault);
void disarm_write_fault();
// The running byte total at the end of every write call since the fault was armed: the points
// where a failure changes what lands on disk.
std::vector<std::uint64_t> write_fault_log();

}  // namespace qov
