// Blocked dot products between many query rows and a fixed set of reference rows, with every
// individual sum kept in the fixed order (float32, index 0 upward, multiply then add). Speed comes
// from vectorising across reference rows: the references are packed in panels of lanes() rows,
// interleaved by column, so one SIMD register carries lanes() independent sums. The panel width
// is the register width of the kernel variant chosen for this CPU; it changes only the padding,
// never a product.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/matrix.hpp"
#include "core/kernels/kernel_table.hpp"

namespace qov {

class ReferencePanels {
 public:
  // Packs the listed rows of x (in list order) into panels; missing lanes of the last panel are 0.
  // Products run in the kernel variant chosen for this CPU, or in the given one.
  ReferencePanels(const RowBlock& x, const std::vector<std::size_t>& rows);
  ReferencePanels(const RowBlock& x, const std::vector<std::size_t>& rows,
                  const KernelTable& kernels);

  std::size_t rows() const { return rows_; }
  std::size_t dim() const { return d_; }
  std::size_t padded_rows() const { return panels_ * lanes(); }
  std::size_t lanes() const { return kernels_->panel_lanes; }

  // out[i * ld + j] = sum over t of q[i][t] * ref[j][t] in index order, for the query rows
  // [first, first + count) of q and every reference j < padded_rows(). ld >= padded_rows().
  void dots(const RowBlock& q, std::size_t first, std::size_t count, float* out,
            std::size_t ld) const;

 private:
  const KernelTable* kernels_;
  std::size_t rows_ = 0;
  std::size_t d_ = 0;
  std::size_t panels_ = 0;
  std::vector<float> packed_;  // panel p, column t, lane l at (p * d + t) * lanes + l
};

}  // namespace qov
