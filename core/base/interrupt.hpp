// Stopping long calls early. The core never talks to the caller's runtime itself: whoever starts a
// call installs a StopSource for it on the calling thread, and the core's long loops ask between
// units of work (outer iterations, blocks of a parallel loop) whether to stop. Only the calling
// thread asks the source; worker threads see its answer through a flag. Once a call has been asked
// to stop the answer stays yes, loops wind down at their next check, and the caller discards
// whatever the call produced; Status-returning loops report it as an error of kind kInterrupted.
#pragma once

#include <atomic>
#include <thread>

#include "core/base/error.hpp"

namespace qov {

class StopSource {
 public:
  virtual ~StopSource() = default;
  // Asked on the calling thread only; true when the running call should stop.
  virtual bool stop_requested() = 0;
};

// The stop state of one call: its source, the thread allowed to ask it, and the sticky answer.
class Interruption {
 public:
  explicit Interruption(StopSource& source)
      : source_(&source), owner_(std::this_thread::get_id()) {}
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // True once the call has been asked to stop; asks the source when called on the calling thread.
  bool poll() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != owner_ || !source_->stop_requested()) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  // The answer so far, without asking the source.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  StopSource* source_;
  std::thread::id owner_;
  std::atomic<bool> stopped_{false};
};

namespace detail {
inline thread_local Interruption* t_interruption = nullptr;
}  // namespace detail

// The interruption of the call running on this thread (its calling thread, or a worker running
// one of its parallel loops), or nullptr.
inline Interruption* current_interruption() {
  return detail::t_interruption;
}

// Makes `interruption` this thread's for a scope unless the thread already has one (an enclosing
// call or loop keeps its own); a nullptr scope changes nothing.
class InterruptionScope {
 public:
  explicit InterruptionScope(Interruption* interruption)
      : installed_(interruption != nullptr && detail::t_interruption == nullptr) {
    if (installed_) detail::t_interruption = interruption;
  }
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;
  ~InterruptionScope() {
    if (installed_) detail::t_interruption = nullptr;
  }

 private:
  bool installed_;
};

// True once the running call has been asked to stop. Loops of functions without a Status check
// this between units of work and stop early, leaving their outputs shaped but incomplete.
inline bool interrupted() {
  Interruption* i = detail::t_interruption;
  return i != nullptr && i->poll();
}

inline Error interrupted_error() {
  return {ErrorKind::kInterrupted, "the operation was interrupted"};
}

// The check of Status-returning loops.
inline Status check_interrupted() {
  if (interrupted()) return interrupted_error();
  return Status::ok();
}

}  // namespace qov
