// A dense row-major float32 matrix owned by the core (hyperplanes, centroid blocks, Gram matrices).
#pragma once

#include <cstddef>
#include <vector>

namespace qov {

struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;  // rows * cols values, row-major

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
  float* row(std::size_t r) { return data.data() + r * cols; }
  const float* row(std::size_t r) const { return data.data() + r * cols; }
};

// A borrowed row-major block of n rows of d float32 values (the caller's embeddings).
struct RowBlock {
  const float* data = nullptr;
  std::size_t n = 0;
  std::size_t d = 0;
  const float* row(std::size_t i) const { return data + i * d; }
};

}  // namespace qov
