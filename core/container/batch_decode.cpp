#include "core/container/batch_decode.hpp"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/kernels/dispatch.hpp"

namespace qov {
namespace {

inline std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Slots of the IPC metadata tables read before decoding (the vtable offset of field i is 4 + 2i):
// Message { version, header_type, header, bodyLength, ... },
// RecordBatch { length, nodes, buffers, compression, ... } and
// DictionaryBatch { id, data (a RecordBatch), isDelta }.
constexpr flatbuffers::voffset_t kMessageHeaderType = 6;
constexpr flatbuffers::voffset_t kMessageHeader = 8;
constexpr flatbuffers::voffset_t kBatchLength = 4;
constexpr flatbuffers::voffset_t kBatchBuffers = 8;
constexpr flatbuffers::voffset_t kBatchCompression = 10;
constexpr flatbuffers::voffset_t kDictionaryData = 6;
constexpr std::uint8_t kDictionaryBatchHeader = 2;
constexpr std::uint8_t kRecordBatchHeader = 3;
// One body buffer of a record batch: offset and length within the body.
constexpr std::size_t kBufferEntryBytes = 16;
// A compressed body buffer starts with its decompressed length; -1 marks one stored as is.
constexpr std::size_t kLengthPrefixBytes = 8;

// The largest buffer a batch of `rows` rows of the container's format can hold: its float32
// embedding values (validity bitmaps and the item ids are smaller), plus Arrow's 64-byte padding.
std::uint64_t largest_buffer(std::uint64_t rows, std::size_t dim) {
  const std::uint64_t per_row = 4 * std::max<std::uint64_t>(dim, 1);
  if (rows > (std::numeric_limits<std::uint64_t>::max() - 64) / per_row) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return rows * per_row + 64;
}

// Reads the decompressed length every compressed body buffer records and refuses, before the IPC
// reader allocates anything for it, one larger than its record batch's own row count can need or
// one that brings the stream's decompressed bytes past kMaxDecompressionRatio times its stored
// bytes (dictionary batches count towards the latter). Messages the metadata reader cannot parse
// are left to the stream reader, which reports them with its own message.
Status check_decompressed_sizes(const std::shared_ptr<arrow::Buffer>& stream, std::size_t dim) {
  const auto stored = static_cast<std::uint64_t>(stream->size());
  const std::uint64_t budget =
      stored > std::numeric_limits<std::uint64_t>::max() / kMaxDecompressionRatio
          ? std::numeric_limits<std::uint64_t>::max()
          : stored * kMaxDecompressionRatio;
  std::uint64_t claimed_in_all = 0;
  arrow::io::BufferReader input(stream);
  std::unique_ptr<arrow::ipc::MessageReader> messages = arrow::ipc::MessageReader::Open(&input);
  // Record batches and dictionary batches counted from 0 each, as the stream reader reads them.
  std::size_t record_batches = 0;
  std::size_t dictionary_batches = 0;
  while (true) {
    arrow::Result<std::unique_ptr<arrow::ipc::Message>> next = messages->ReadNextMessage();
    if (!next.ok() || *next == nullptr) return Status::ok();
    const arrow::ipc::Message& message = **next;
    const bool dictionary = message.type() == arrow::ipc::MessageType::DICTIONARY_BATCH;
    if (!dictionary && message.type() != arrow::ipc::MessageType::RECORD_BATCH) continue;
    const std::string place = dictionary
                                  ? "dictionary batch " + std::to_string(dictionary_batches++)
                                  : "record batch " + std::to_string(record_batches++);
    // The metadata reader has verified the flatbuffer, so its tables can be read as they are.
    const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(message.metadata()->data());
    const std::uint8_t header_type = root->GetField<std::uint8_t>(kMessageHeaderType, 0);
    if (header_type != (dictionary ? kDictionaryBatchHeader : kRecordBatchHeader)) continue;
    const auto* batch = root->GetPointer<const flatbuffers::Table*>(kMessageHeader);
    if (dictionary && batch != nullptr) {
      batch = batch->GetPointer<const flatbuffers::Table*>(kDictionaryData);
    }
    if (batch == nullptr ||
        batch->GetPointer<const flatbuffers::Table*>(kBatchCompression) == nullptr) {
      continue;  // an uncompressed body is read in place
    }
    const auto* buffers =
        batch->GetPointer<const flatbuffers::Vector<std::uint8_t>*>(kBatchBuffers);
    const std::shared_ptr<arrow::Buffer> body = message.body();
    if (buffers == nullptr || body == nullptr) continue;
    const std::int64_t rows = batch->GetField<std::int64_t>(kBatchLength, 0);
    // A dictionary's values are not embedding rows: only the stream's budget bounds them.
    const std::uint64_t limit =
        dictionary ? std::numeric_limits<std::uint64_t>::max()
                   : largest_buffer(rows < 0 ? 0 : static_cast<std::uint64_t>(rows), dim);
    // The vector's length counts 16-byte entries; its data holds them back to back.
    const std::uint8_t* entries = buffers->Data();
    const auto body_size = static_cast<std::uint64_t>(body->size());
    for (flatbuffers::uoffset_t b = 0; b < buffers->size(); ++b) {
      const std::uint8_t* entry = entries + std::size_t{b} * kBufferEntryBytes;
      const auto offset = flatbuffers::ReadScalar<std::int64_t>(entry);
      const auto length = flatbuffers::ReadScalar<std::int64_t>(entry + 8);
      if (offset < 0 || length < static_cast<std::int64_t>(kLengthPrefixBytes) ||
          static_cast<std::uint64_t>(offset) > body_size ||
          static_cast<std::uint64_t>(length) > body_size - static_cast<std::uint64_t>(offset)) {
        continue;  // empty, or out of the body: the stream reader refuses the latter
      }
      const auto claimed =
          flatbuffers::ReadScalar<std::int64_t>(body->data() + static_cast<std::size_t>(offset));
      if (claimed == -1) continue;
      if (claimed < 0 || static_cast<std::uint64_t>(claimed) > limit) {
        return invalid_value("ipc batch: " + place + " buffer " + std::to_string(b) + " claims " +
                             std::to_string(claimed) + " decompressed bytes, more than " +
                             std::to_string(rows) + " rows of dimension " + std::to_string(dim) +
                             " can hold");
      }
      if (static_cast<std::uint64_t>(claimed) > budget - claimed_in_all) {
        return invalid_value("ipc batch: " + place + " buffer " + std::to_string(b) +
                             " brings the decompressed bytes claimed to " +
                             std::to_string(claimed_in_all + static_cast<std::uint64_t>(claimed)) +
                             ", more than " + std::to_string(kMaxDecompressionRatio) +
                             " times the " + std::to_string(stored) + " bytes stored");
      }
      claimed_in_all += static_cast<std::uint64_t>(claimed);
    }
  }
}

// The number of nulls among `count` entries of `array` from `offset`.
std::int64_t nulls_in(const arrow::Array& array, std::int64_t offset, std::int64_t count) {
  if (array.null_count() == 0) return 0;
  return array.Slice(offset, count)->null_count();
}

}  // namespace

// One value at a time; the kernel variants widen whole batches by the same rule.
float widen_half(std::uint16_t h) {
  const std::uint32_t magnitude = h & 0x7fffu;
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  // Normal numbers: rebias the exponent from 15 to 127.
  const std::uint32_t normal = (magnitude << 13) + (112u << 23);
  // Infinities and NaNs: all-ones exponent, the payload moved to the top of the wider mantissa.
  const std::uint32_t special = (magnitude << 13) | 0x7f800000u;
  // Zeros and subnormals: mantissa * 2^-24, a normal (or zero) binary32 value, computed exactly.
  const std::uint32_t small = float_bits(static_cast<float>(magnitude) * 0x1p-24f);
  const std::uint32_t bits = magnitude >= 0x7c00u ? special : (magnitude < 0x400u ? small : normal);
  return bits_float(bits | sign);
}

// The widening of a whole batch runs in the kernel variant chosen for this CPU.
void widen_halves(const std::uint16_t* in, std::size_t count, float* out) {
  kernels().widen_halves(in, count, out);
}

namespace {

// One record batch's columns, checked: `rows` item ids, and the rows' values from `values` on
// (dim per row), float32 or binary16 as `half` says.
struct RecordColumns {
  std::size_t rows;
  const std::uint32_t* ids;
  const void* values;
  bool half;
};

// Reads the stream over the caller's bytes (`width` values per row bound the decompressed sizes)
// and hands each record batch, structurally validated, to visit(batch) in order.
template <class Visit>
Status for_each_valid_batch(const std::uint8_t* data, std::size_t size, std::size_t width,
                            Visit&& visit) {
  // A non-owning view of the caller's bytes: nothing is copied before the reader parses it.
  auto buffer = std::make_shared<arrow::Buffer>(data, static_cast<std::int64_t>(size));
  QOV_RETURN_IF_ERROR(check_decompressed_sizes(buffer, width));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  // Decompression runs on the calling thread: batches are decoded on the worker pool already.
  arrow::ipc::IpcReadOptions options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  // A hostile stream may place a buffer at an address its values cannot be loaded from (float16
  // values at an odd byte); Arrow keeps such buffers where they lie unless asked to realign, which
  // copies only the misaligned ones.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!opened.ok()) return invalid_value("ipc StreamReader: " + opened.status().ToString());
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;

  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    // The structural check guarantees that every buffer holds the rows its array claims, so the
    // raw value reads stay in bounds.
    if (st.ok() && batch != nullptr) st = batch->Validate();
    if (!st.ok()) return invalid_value("ipc batch: " + st.ToString());
    if (batch == nullptr) break;
    QOV_RETURN_IF_ERROR(visit(*batch));
  }
  return Status::ok();
}

// The batch's item_index column, checked: UInt32 without nulls.
Result<const std::uint32_t*> item_ids_of(const arrow::RecordBatch& batch) {
  const std::shared_ptr<arrow::Array> ids = batch.GetColumnByName("item_index");
  if (ids == nullptr || ids->type_id() != arrow::Type::UINT32) {
    return invalid_value("item_index column missing/not u32");
  }
  // A null slot holds an arbitrary value: it is not an item id.
  if (const std::int64_t nulls = ids->null_count(); nulls != 0) {
    return invalid_value("item_index column holds " + std::to_string(nulls) + " null values");
  }
  return static_cast<const arrow::UInt32Array&>(*ids).raw_values();
}

// Reads the stream and hands each record batch's checked columns to visit(columns) in order.
template <class Visit>
Status for_each_record_batch(const std::uint8_t* data, std::size_t size, std::size_t dim,
                             Visit&& visit) {
  return for_each_valid_batch(data, size, dim, [&](const arrow::RecordBatch& b) -> Status {
    const arrow::RecordBatch* batch = &b;
    const std::shared_ptr<arrow::Array> ids = batch->GetColumnByName("item_index");
    if (ids == nullptr || ids->type_id() != arrow::Type::UINT32) {
      return invalid_value("item_index column missing/not u32");
    }
    const std::shared_ptr<arrow::Array> emb = batch->GetColumnByName("embedding");
    if (emb == nullptr || emb->type_id() != arrow::Type::FIXED_SIZE_LIST) {
      return invalid_value("embedding column missing/not fixed_size_list");
    }
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*emb);
    const std::shared_ptr<arrow::Array> values = list.values();
    const arrow::Type::type value_type = values->type_id();
    if (value_type != arrow::Type::HALF_FLOAT && value_type != arrow::Type::FLOAT) {
      return invalid_value("embedding values neither f16 nor f32");
    }
    const auto list_size = static_cast<std::size_t>(list.list_type()->list_size());
    if (list_size != dim) {
      return invalid_value("embedding list size " + std::to_string(list_size) +
                           " differs from the file's embedding_dim " + std::to_string(dim));
    }

    const auto rows = static_cast<std::size_t>(batch->num_rows());
    // A null slot holds an arbitrary value: it is neither an item id nor a coordinate.
    if (const std::int64_t nulls = ids->null_count(); nulls != 0) {
      return invalid_value("item_index column holds " + std::to_string(nulls) + " null values");
    }
    const std::int64_t value_nulls = list.null_count() != 0
                                         ? list.null_count()
                                         : nulls_in(*values, rows == 0 ? 0 : list.value_offset(0),
                                                    static_cast<std::int64_t>(rows * dim));
    if (value_nulls != 0) {
      return invalid_value("embedding column holds " + std::to_string(value_nulls) +
                           " null values");
    }
    const std::uint32_t* id_values = static_cast<const arrow::UInt32Array&>(*ids).raw_values();
    // Row r's values start at value_offset(r) of the child array (list offset included).
    const auto start = static_cast<std::size_t>(rows == 0 ? 0 : list.value_offset(0));
    const bool half = value_type == arrow::Type::HALF_FLOAT;
    const void* first =
        half ? static_cast<const void*>(
                   static_cast<const arrow::HalfFloatArray&>(*values).raw_values() + start)
             : static_cast<const void*>(
                   static_cast<const arrow::FloatArray&>(*values).raw_values() + start);
    return visit(RecordColumns{rows, id_values, first, half});
  });
}

}  // namespace

Result<std::vector<std::uint32_t>> decode_item_ids(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint32_t> out;
  QOV_RETURN_IF_ERROR(
      for_each_valid_batch(data, size, 1, [&](const arrow::RecordBatch& batch) -> Status {
        QOV_ASSIGN_OR_RETURN(const std::uint32_t* ids, item_ids_of(batch));
        out.insert(out.end(), ids, ids + batch.num_rows());
        return Status::ok();
      }));
  return out;
}

namespace {

// Appends a record batch's ids and rows (float16 values widened) to `out`.
void append_decoded(const RecordColumns& c, std::size_t dim, std::vector<std::uint32_t>& items,
                    FloatBuffer& embeddings) {
  items.insert(items.end(), c.ids, c.ids + c.rows);
  if (c.rows * dim == 0) return;
  if (!c.half) {
    const float* src = static_cast<const float*>(c.values);
    embeddings.insert(embeddings.end(), src, src + c.rows * dim);
  } else {
    const std::size_t first = embeddings.size();
    embeddings.resize(first + c.rows * dim);
    widen_halves(static_cast<const std::uint16_t*>(c.values), c.rows * dim,
                 embeddings.data() + first);
  }
}

// Whether `count` values of `unit` bytes at `p` lie inside [begin, begin + size), aligned.
bool lies_inside(const void* p, std::size_t count, std::size_t unit, const std::uint8_t* begin,
                 std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto from = reinterpret_cast<std::uintptr_t>(begin);
  if (at % unit != 0 || at < from || at - from > size) return false;
  return count <= (size - (at - from)) / unit;
}

}  // namespace

Result<DecodedBatch> decode_contiguous(const std::uint8_t* data, std::size_t size,
                                       std::size_t dim) {
  DecodedBatch out;
  QOV_RETURN_IF_ERROR(for_each_record_batch(data, size, dim, [&](const RecordColumns& c) -> Status {
    append_decoded(c, dim, out.items, out.embeddings);
    return Status::ok();
  }));
  return out;
}

Result<BatchRows> decode_in_place(const std::uint8_t* data, std::size_t size, std::size_t dim) {
  BatchRows out;
  // The record batch with rows found in place so far, if it is the only one; decoded as soon as
  // another one with rows comes.
  std::optional<RecordColumns> held;
  bool decoding = false;
  QOV_RETURN_IF_ERROR(for_each_record_batch(data, size, dim, [&](const RecordColumns& c) -> Status {
    // A batch without values has no rows, unless dim is 0 (then no batch is read in place).
    if (c.rows * dim == 0) {
      out.items.insert(out.items.end(), c.ids, c.ids + c.rows);
      return Status::ok();
    }
    // Only columns the reader left where they were (uncompressed bodies) lie in the caller's
    // bytes; their whole extent must lie inside them.
    const std::size_t unit = c.half ? sizeof(std::uint16_t) : sizeof(float);
    const bool here = lies_inside(c.ids, c.rows, sizeof(std::uint32_t), data, size) &&
                      lies_inside(c.values, c.rows * dim, unit, data, size);
    if (!decoding && !held && here) {
      held = c;
      return Status::ok();
    }
    if (held) append_decoded(*std::exchange(held, std::nullopt), dim, out.items, out.embeddings);
    decoding = true;
    append_decoded(c, dim, out.items, out.embeddings);
    return Status::ok();
  }));
  if (held) {
    out.ids_in_place = held->ids;
    out.values_in_place = held->values;
    out.half = held->half;
    out.rows_in_place = held->rows;
  }
  return out;
}

}  // namespace qov
