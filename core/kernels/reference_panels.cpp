/*
 * Packs the listed reference rows once at construction, interleaved by column into zero-padded
 * panels, then hands any batch of query rows, together with the packed data, to the table's panel
 * kernel.
 */
#include "core/kernels/reference_panels.hpp"

#include "core/kernels/dispatch.hpp"

namespace qov {

ReferencePanels::ReferencePanels(const RowBlock& x, const std::vector<std::size_t>& rows)
    : ReferencePanels(x, rows, kernels()) {}

ReferencePanels::ReferencePanels(const RowBlock& x, const std::vector<std::size_t>& rows,
                                 const KernelTable& kernels)
    : kernels_(&kernels), rows_(rows.size()), d_(x.d) {
  const std::size_t lanes = kernels_->panel_lanes;
  panels_ = (rows_ + lanes - 1) / lanes;
  // Zero-filled, so the last panel's unused lanes hold 0.
  packed_.assign(panels_ * d_ * lanes, 0.0f);
  for (std::size_t j = 0; j < rows_; ++j) {
    const float* src = x.row(rows[j]);
    // Row j goes to lane j % lanes of panel j / lanes: with 8 lanes, row 10's value t sits at (d +
    // t) * 8 + 2.
    float* dst = packed_.data() + (j / lanes) * d_ * lanes + (j % lanes);
    for (std::size_t t = 0; t < d_; ++t) dst[t * lanes] = src[t];
  }
}

void ReferencePanels::dots(const RowBlock& q, std::size_t first, std::size_t count, float* out,
                           std::size_t ld) const {
  // q.d serves as the query row stride.
  kernels_->panel_dots(packed_.data(), panels_, d_, q.row(first), q.d, count, out, ld);
}

}  // namespace qov
