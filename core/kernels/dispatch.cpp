/*
 * Picks one kernel table per process from the variants compiled into this build. kVariants lists
 * them from baseline to the widest, each with a table pointer and a CPU check. choose_kernels
 * walks that list: with no name it keeps the last runnable table, and with a name it returns that
 * table or an error listing what can run. requested_choice reads the environment variable once and
 * caches the Result; kernels() falls back to the best runnable table when that Result is an error,
 * and check_kernel_request reports the error.
 */
#include "core/kernels/dispatch.hpp"

#include <cstdlib>

#if QOV_KERNELS_X86_VARIANTS
#include <cpuid.h>
#endif

namespace qov {

// One table per variant compiled into this build (core/kernels/variants/kernels.cpp).
namespace variant_baseline {
extern const KernelTable kTable;
}
#if QOV_KERNELS_X86_VARIANTS
namespace variant_avx2 {
extern const KernelTable kTable;
}
namespace variant_avx512 {
extern const KernelTable kTable;
}
namespace variant_avx512vnni {
extern const KernelTable kTable;
}
#endif

namespace {

// A variant is usable only when its table is non-null and its CPU check passes; runnable() tests
// both.
struct Variant {
  const char* name;
  const KernelTable* table;  // nullptr: not built into this extension
  bool (*runnable)();
};

bool always() {
  return true;
}

#if QOV_KERNELS_X86_VARIANTS
// The float16 conversions (F16C): CPUID leaf 1, ECX bit 29. (Not every compiler's
// __builtin_cpu_supports knows the feature.)
bool has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}
// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool has_avx2() {
  return __builtin_cpu_supports("avx2") && has_f16c();
}
bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && has_f16c();
}
bool has_avx512vnni() {
  return has_avx512() && __builtin_cpu_supports("avx512vnni");
}
#endif

// Every variant name, from baseline to the widest.
const Variant kVariants[] = {
    {"baseline", &variant_baseline::kTable, always},
#if QOV_KERNELS_X86_VARIANTS
    {"avx2", &variant_avx2::kTable, has_avx2},
    {"avx512", &variant_avx512::kTable, has_avx512},
    {"avx512vnni", &variant_avx512vnni::kTable, has_avx512vnni},
#else
    {"avx2", nullptr, always},
    {"avx512", nullptr, always},
    {"avx512vnni", nullptr, always},
#endif
};

// The placeholder entries of a non-x86 build pair nullptr with always(), so the table test alone
// keeps them out.
bool runnable(const Variant& v) {
  return v.table != nullptr && v.runnable();
}

// Comma-joined names, e.g. "baseline, avx2" on a CPU with AVX2 but without AVX-512.
std::string runnable_list() {
  std::string out;
  for (const Variant& v : kVariants) {
    if (!runnable(v)) continue;
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// A function-local static, so the environment is read on the first call only; later changes to the
// variable have no effect.
const Result<const KernelTable*>& requested_choice() {
  static const Result<const KernelTable*> choice = choose_kernels(std::getenv(kKernelVariable));
  return choice;
}

}  // namespace

Result<const KernelTable*> choose_kernels(const char* requested) {
  const std::string_view name = requested == nullptr ? std::string_view() : requested;
  if (name.empty()) {
    // Baseline always has a table and an always-true check, so best is never null, and this path
    // never returns an error.
    const KernelTable* best = nullptr;
    for (const Variant& v : kVariants) {
      if (runnable(v)) best = v.table;
    }
    return best;
  }
  // For example "QOV_NATIVE_KERNELS=avx9: ".
  const std::string prefix = std::string(kKernelVariable) + "=" + std::string(name) + ": ";
  for (const Variant& v : kVariants) {
    // The name must match exactly, including case.
    if (name != v.name) continue;
    if (v.table == nullptr) {
      return invalid_value(prefix + "this build has no " + v.name +
                           " kernels (it has: " + runnable_list() + ")");
    }
    if (!v.runnable()) {
      return invalid_value(prefix + "this CPU cannot run the " + v.name +
                           " kernels (it can run: " + runnable_list() + ")");
    }
    return v.table;
  }
  return invalid_value(prefix +
                       "not a kernel variant (choose baseline, avx2, avx512 or avx512vnni)");
}

const KernelTable& kernels() {
  // Fixed at the first call. The fallback's value() cannot fail, because choose_kernels(nullptr)
  // has no error path.
  static const KernelTable* const table = [] {
    const Result<const KernelTable*>& choice = requested_choice();
    return choice.is_ok() ? choice.value() : choose_kernels(nullptr).value();
  }();
  return *table;
}

Status check_kernel_request() {
  const Result<const KernelTable*>& choice = requested_choice();
  if (!choice.is_ok()) return choice.error();
  return Status::ok();
}

std::vector<std::string> runnable_kernel_variants() {
  std::vector<std::string> out;
  for (const Variant& v : kVariants) {
    if (runnable(v)) out.emplace_back(v.name);
  }
  return out;
}

const KernelTable* kernel_table(std::string_view name) {
  for (const Variant& v : kVariants) {
    if (name == v.name && runnable(v)) return v.table;
  }
  return nullptr;
}

}  // namespace qov
