// Fuzz target: a whole container file. The bytes are written to a temporary file, which is opened
// as a reader opens it, every batch of every kind read back, and then opened by both searchers
// (eager: every base batch decoded; lazy: batches decoded as queries reach them) and searched,
// also as a Collection opens them with verification (the checksum record read and checked).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/container/qov_file.hpp"
#include "core/search/container_search.hpp"

namespace {

const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/container_fuzzer_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) std::abort();
    close(fd);
    std::string made(buffer.data());
    std::atexit([] { std::remove(scratch_path().c_str()); });
    return made;
  }();
  return path;
}

bool write_all(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void search(const std::string& path, bool lazy, bool verify = false) {
  qov::Result<std::unique_ptr<qov::QovSearcher>> opened = qov::QovSearcher::open(
      path, lazy, 2, qov::Scoring::kExact,
      verify ? qov::SearchScope::kEveryItem : qov::SearchScope::kRoutedLeaves, verify);
  if (!opened.is_ok()) return;
  const qov::QovSearcher& searcher = *opened.value();
  const std::size_t dim = searcher.dim();
  if (dim == 0 || dim > 4096) return;
  std::vector<float> queries(2 * dim);
  for (std::size_t i = 0; i < queries.size(); ++i) queries[i] = (i % 3 == 0) ? 1.0f : -0.5f;
  qov::SearchParams params;
  params.k = 5;
  params.nprobe = 4;
  (void)searcher.search_batch(queries.data(), 2, dim, params);
  params.adaptive = true;
  (void)searcher.search_batch(queries.data(), 2, dim, params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path();
  if (!write_all(path, data, size)) std::abort();
  qov::Result<qov::QovFile> opened = qov::QovFile::open(path);
  if (!opened.is_ok()) return 0;
  const qov::QovFile& file = opened.value();
  for (std::size_t b = 0; b < file.base_batches.size(); ++b) (void)file.read_base_batch(b);
  for (std::size_t b = 0; b < file.overflow_batches.size(); ++b) {
    (void)file.read_overflow_batch(b);
  }
  for (std::size_t l = 0; l < file.field_layers.size(); ++l) {
    for (std::size_t b = 0; b < file.field_layers[l].batches.size(); ++b) {
      (void)file.read_field_layer_batch(l, b);
    }
  }
  search(path, false);
  search(path, true);
  search(path, false, true);
  search(path, true, true);
  return 0;
}
