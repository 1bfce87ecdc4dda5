// Run-time choice of the CPU-dependent kernels. The extension carries one kernel table per variant
// it was built with (on x86-64: baseline, avx2, avx512, avx512vnni); the first use picks, once per
// process, the best one the CPU can run, or the one the environment variable QOV_NATIVE_KERNELS
// names.
// Results are the same bit for bit whichever table runs; the variable exists to test exactly that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/kernels/kernel_table.hpp"

namespace qov {

// The name of the environment variable that forces a variant.
inline constexpr const char* kKernelVariable = "QOV_NATIVE_KERNELS";

// The table every kernel call goes through, chosen at the first call. When QOV_NATIVE_KERNELS
// asks for a variant that cannot run here, the best runnable one is used; check_kernel_request()
// reports that case as an error, and the Python module refuses to import on it.
const KernelTable& kernels();

// Why QOV_NATIVE_KERNELS cannot be honoured (an unknown name, a variant this build lacks or this
// CPU cannot run), or ok when it is unset, empty or names a runnable variant.
Status check_kernel_request();

// The variants this build carries and this CPU can run, from baseline to the widest.
std::vector<std::string> runnable_kernel_variants();

// The table of a runnable variant; nullptr for any other name.
const KernelTable* kernel_table(std::string_view name);

// The choice rule on its own: the table for `requested` (null or empty: the best runnable one).
Result<const KernelTable*> choose_kernels(const char* requested);

}  // namespace qov
