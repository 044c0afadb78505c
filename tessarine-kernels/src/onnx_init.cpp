// Reading an ONNX file: a bounded walk of the model, graph and tensor messages that keeps the FLOAT, INT8 and
// INT32 initializers. Nodes, inputs, opsets and metadata are skipped unread; lookup lives in onnx_lookup.cpp.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "onnx_wire.h"

namespace tessarine_kernels {

namespace {

// Tag values (field number << 3 | wire type) of the two fields that lead to the initializers.
constexpr std::uint64_t kTagModelGraph = 58;       // ModelProto.graph = 7, length-delimited
// Comparing the whole tag checks field number and wire type at once: 5 << 3 | 2 is 42. The same
// field under another wire type does not match and is skipped like an unknown one.
constexpr std::uint64_t kTagGraphInitializer = 42;  // GraphProto.initializer = 5, length-delimited

// TensorProto field numbers.
constexpr std::uint64_t kFieldDims = 1;
constexpr std::uint64_t kFieldDataType = 2;
constexpr std::uint64_t kFieldFloatData = 4;
// Serves two element types: parse_tensor takes INT32 values, and INT8 values one per entry, from
// here when there is no raw_data.
constexpr std::uint64_t kFieldInt32Data = 5;
constexpr std::uint64_t kFieldName = 8;
constexpr std::uint64_t kFieldRawData = 9;

// Read size of one fread call while loading the file.
constexpr std::size_t kReadChunk = 1 << 16;

using Fail = std::unexpected<std::string>;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 00 00 80 3F
// gives 0x3F800000. Four bytes must be readable at p; callers check that first.
std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0f.
float load_f32_le(const std::uint8_t* p) { return std::bit_cast<float>(load_u32_le(p)); }

// Negative int32 values travel as sign-extended 64-bit varints, so the low half is the value:
// 0xFFFFFFFFFFFFFFFF gives -1.
std::int32_t low_i32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Appends every varint of a packed range, read to the range's end.
template <typename Push>
std::expected<void, std::string> read_packed_varints(Bytes range, Push push) {
  // Positions count from the start of the range, not of the message. Since the range ends with the
  // packed field, an entry cut off there fails instead of borrowing bytes from the next field.
  std::size_t pos = 0;
  while (pos < range.size()) {
    auto v = read_varint(range, pos);
    if (!v) return Fail(v.error());
    push(v->value);
    pos = v->next;
  }
  return {};
}

// What one tensor message holds before its data is chosen.
struct TensorFields {
  Shape dims;
  // Zero is ONNX's UNDEFINED, left in place when the message carries no data_type.
  std::int32_t data_type = 0;
  std::vector<float> float_data;
  std::vector<std::int32_t> int32_data;
  // A view into the caller's bytes, like raw_data below, so neither may outlive that buffer.
  // parse_tensor copies what it keeps.
  Bytes name;
  // Optional, because a present but empty raw_data still takes precedence over the typed lists.
  std::optional<Bytes> raw_data;
};

// Collects the fields before any is interpreted, since protobuf allows them in any order and
// data_type may come after the data. Repeated dims and typed data accumulate; for data_type, name
// and raw_data the last one wins.
std::expected<TensorFields, std::string> read_tensor_fields(Bytes bytes) {
  TensorFields f;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto tag = read_varint(bytes, pos);
    if (!tag) return Fail(tag.error());
    pos = tag->next;
    // A tag of 74 splits into field 9 and wire type 2, which is raw_data.
    const std::uint64_t field = tag->value >> 3;
    const auto wire = static_cast<std::uint32_t>(tag->value & 7);

    // Repeated numbers may arrive one per tag or packed into one field. Both forms append to the
    // same list, so a mix of them still keeps its order.
    if (field == kFieldDims && wire == kWireVarint) {
      auto v = read_varint(bytes, pos);
      if (!v) return Fail(v.error());
      f.dims.push_back(v->value);
      pos = v->next;
    } else if (field == kFieldDims && wire == kWireLengthDelimited) {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return Fail(r.error());
      auto ok = read_packed_varints(bytes.subspan(r->begin, r->end - r->begin),
                                    [&](std::uint64_t v) { f.dims.push_back(v); });
      if (!ok) return Fail(ok.error());
      pos = r->next;
    } else if (field == kFieldDataType && wire == kWireVarint) {
      auto v = read_varint(bytes, pos);
      if (!v) return Fail(v.error());
      f.data_type = low_i32(v->value);
      pos = v->next;
    } else if (field == kFieldFloatData && wire == kWireLengthDelimited) {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return Fail(r.error());
      const std::size_t len = r->end - r->begin;
      // The loop below loads four bytes per step, so this check is what keeps its last load inside
      // the field.
      if (len % 4 != 0) return Fail("float_data length not multiple of 4");
      f.float_data.reserve(f.float_data.size() + len / 4);
      for (std::size_t i = r->begin; i < r->end; i += 4) f.float_data.push_back(load_f32_le(&bytes[i]));
      pos = r->next;
    } else if (field == kFieldFloatData && wire == kWireFixed32) {
      // The tag read never leaves pos beyond the end, so the subtraction cannot wrap.
      if (bytes.size() - pos < 4) return Fail("truncated float_data");
      f.float_data.push_back(load_f32_le(&bytes[pos]));
      pos += 4;
    } else if (field == kFieldInt32Data && wire == kWireVarint) {
      auto v = read_varint(bytes, pos);
      if (!v) return Fail(v.error());
      f.int32_data.push_back(low_i32(v->value));
      pos = v->next;
    } else if (field == kFieldInt32Data && wire == kWireLengthDelimited) {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return Fail(r.error());
      auto ok = read_packed_varints(bytes.subspan(r->begin, r->end - r->begin),
                                    [&](std::uint64_t v) { f.int32_data.push_back(low_i32(v)); });
      if (!ok) return Fail(ok.error());
      pos = r->next;
    } else if ((field == kFieldName || field == kFieldRawData) && wire == kWireLengthDelimited) {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return Fail(r.error());
      const Bytes range = bytes.subspan(r->begin, r->end - r->begin);
      if (field == kFieldName) {
        f.name = range;
      } else {
        f.raw_data = range;
      }
      pos = r->next;
    } else {
      // Known fields with an unexpected wire type land here too. The payload must be stepped over
      // exactly, or its bytes would be read as the next tag.
      auto next = skip_protobuf_field(bytes, pos, wire);
      if (!next) return Fail(next.error());
      pos = *next;
    }
  }
  return f;
}

// Parses one tensor message; no value when its element type is not kept.
KernelResult<std::optional<InitTensor>> parse_tensor(Bytes bytes) {
  auto fields = read_tensor_fields(bytes);
  if (!fields) return kernel_fail(format_error(fields.error()));
  TensorFields& f = *fields;

  InitTensor t;
  t.name = decode_utf8_lossy(f.name);
  t.dims = std::move(f.dims);
  std::uint64_t expected = 1;
  for (std::uint64_t& d : t.dims) {
    // ONNX sizes are signed, so a set top bit means a negative size. It is stored back as 0
    // through the reference: {3, -1} becomes {3, 0} and wants no values.
    if (static_cast<std::int64_t>(d) < 0) d = 0;
    expected *= d;  // wraps, as the count check below expects
  }

  switch (f.data_type) {
    case static_cast<std::int32_t>(InitKind::Float):
      t.kind = InitKind::Float;
      if (f.raw_data) {
        if (f.raw_data->size() % 4 != 0) return kernel_fail(format_error("raw_data for " + t.name + " not multiple of 4"));
        t.f32.reserve(f.raw_data->size() / 4);
        for (std::size_t i = 0; i < f.raw_data->size(); i += 4) t.f32.push_back(load_f32_le(&(*f.raw_data)[i]));
      } else {
        t.f32 = std::move(f.float_data);
      }
      break;
    case static_cast<std::int32_t>(InitKind::Int8):
      t.kind = InitKind::Int8;
      if (f.raw_data) {
        t.i8.reserve(f.raw_data->size());
        // Raw bytes are two's complement, so 0xFF becomes -1.
        for (std::uint8_t b : *f.raw_data) t.i8.push_back(static_cast<std::int8_t>(b));
      } else {
        t.i8.reserve(f.int32_data.size());
        // Only the low byte of each entry is kept: 200 becomes -56.
        for (std::int32_t v : f.int32_data) t.i8.push_back(static_cast<std::int8_t>(v));
      }
      break;
    case static_cast<std::int32_t>(InitKind::Int32):
      t.kind = InitKind::Int32;
      if (f.raw_data) {
        if (f.raw_data->size() % 4 != 0) return kernel_fail(format_error("raw_data for " + t.name + " not multiple of 4"));
        t.i32.reserve(f.raw_data->size() / 4);
        for (std::size_t i = 0; i < f.raw_data->size(); i += 4) {
          t.i32.push_back(static_cast<std::int32_t>(load_u32_le(&(*f.raw_data)[i])));
        }
      } else {
        t.i32 = std::move(f.int32_data);
      }
      break;
    default:
      // An empty optional is not an error: the caller drops this tensor and goes on with the next.
      // The count check below is not reached, so a dropped tensor's shape is not compared with its
      // data.
      return std::optional<InitTensor>();
  }

  const std::uint64_t count = t.value_count();
  // Shape {2, 3} wants 6 values. An empty shape leaves the product at 1, so a scalar must hold
  // exactly one.
  if (count != expected) {
    return kernel_fail(format_error("initializer " + t.name + " has " + std::to_string(count) + " values, shape " +
                                    format_shape(t.dims) + " wants " + std::to_string(expected)));
  }
  return std::optional<InitTensor>(std::move(t));
}

// Lets unique_ptr close the file on every return path; it is not called for a null pointer.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A failed read that left errno unset still reports an input/output error.
std::string system_error_text(int err) { return std::generic_category().message(err != 0 ? err : EIO); }

}  // namespace

// Counts only the vector that kind selects, the one parse_tensor fills.
std::size_t InitTensor::value_count() const {
  switch (kind) {
    case InitKind::Float:
      return f32.size();
    case InitKind::Int8:
      return i8.size();
    case InitKind::Int32:
      return i32.size();
  }
  return 0;
}

// Each byte carries seven bits, lowest group first, and its high bit says that more follow: AC 02
// is 44 + (2 << 7) = 300. On success next is the position after the last byte used.
std::expected<VarintRead, std::string> read_varint(Bytes bytes, std::size_t pos) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (true) {
    if (pos >= bytes.size()) return Fail("truncated varint");
    const std::uint8_t b = bytes[pos++];
    // Nine bytes use shifts 0 to 56, so 63 belongs to the tenth. Both outcomes return here, which
    // keeps the shift below 64, where shifting a 64-bit value is undefined.
    if (shift == 63) {
      // The tenth byte holds only the top bit of the value; more after it cannot fit.
      value |= static_cast<std::uint64_t>(b & 1) << 63;
      if (b & 0x80) return Fail("varint overflow");
      return VarintRead{value, pos};
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return VarintRead{value, pos};
    shift += 7;
  }
}

std::expected<RangeRead, std::string> read_length_delimited(Bytes bytes, std::size_t pos) {
  auto len = read_varint(bytes, pos);
  if (!len) return Fail(len.error());
  const std::uint64_t q = len->next;
  // Must come before the addition: with q at 10, a length of 2^64 - 5 would wrap to an end of 5
  // and pass the bounds check.
  if (len->value > UINT64_MAX - q) return Fail("length overflow");
  const std::uint64_t end = q + len->value;
  if (end > bytes.size()) return Fail("truncated length-delimited field");
  return RangeRead{static_cast<std::size_t>(q), static_cast<std::size_t>(end), static_cast<std::size_t>(end)};
}

std::expected<std::size_t, std::string> skip_protobuf_field(Bytes bytes, std::size_t pos, std::uint32_t wire_type) {
  // Zero for a position past the end, where the unsigned subtraction would wrap to a huge
  // remainder.
  const std::size_t left = pos <= bytes.size() ? bytes.size() - pos : 0;
  switch (wire_type) {
    case kWireVarint: {
      auto v = read_varint(bytes, pos);
      if (!v) return Fail(v.error());
      return v->next;
    }
    case kWireFixed64:
      if (left < 8) return Fail("truncated 64-bit field");
      return pos + 8;
    case kWireLengthDelimited: {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return Fail(r.error());
      return r->next;
    }
    case kWireFixed32:
      if (left < 4) return Fail("truncated 32-bit field");
      return pos + 4;
    // Without a known wire type the payload's length is unknown, so the walk cannot resume after
    // it.
    default:
      return Fail("unsupported protobuf wire type " + std::to_string(wire_type));
  }
}

std::string decode_utf8_lossy(Bytes bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first estimate: a replacement takes three bytes, so ill-formed input can outgrow it.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (no overlongs, surrogates or > U+10FFFF).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms. They reach the last branch, as do stray
    // continuation bytes and F5 to FF, and each is replaced alone.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a broken sequence becomes one U+FFFD and reading resumes at the
    // first byte that did not fit.
    std::size_t j = i + 1;
    std::size_t taken = 0;
    // E2 82 41 stops at 41 and gives one U+FFFD, then "A". E0 80 80 fails at its second byte, and
    // the two leftover 80 bytes are then replaced one by one, three in all.
    while (taken < need && j < bytes.size()) {
      const std::uint8_t c = bytes[j];
      const std::uint8_t min = taken == 0 ? lo : 0x80;
      const std::uint8_t max = taken == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++j;
      ++taken;
    }
    if (taken == need) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), j - i);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

KernelResult<OnnxInitializers> parse_onnx_bytes(Bytes bytes) {
  std::optional<RangeRead> graph;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto tag = read_varint(bytes, pos);
    if (!tag) return kernel_fail(format_error(tag.error()));
    pos = tag->next;
    if (tag->value == kTagModelGraph) {
      auto r = read_length_delimited(bytes, pos);
      if (!r) return kernel_fail(format_error(r.error()));
      graph = *r;
      pos = r->next;
      continue;
    }
    auto next = skip_protobuf_field(bytes, pos, static_cast<std::uint32_t>(tag->value & 7));
    if (!next) return kernel_fail(format_error(next.error()));
    pos = *next;
  }
  // An empty graph passes this test and fails at the end for having no initializers.
  if (!graph) return kernel_fail(format_error("ModelProto has no graph"));

  // From here positions count from the start of the graph, so pos restarts at 0 and no read can
  // leave the graph's range.
  const Bytes g = bytes.subspan(graph->begin, graph->end - graph->begin);
  OnnxInitializers inits;
  pos = 0;
  while (pos < g.size()) {
    auto tag = read_varint(g, pos);
    if (!tag) return kernel_fail(format_error(tag.error()));
    pos = tag->next;
    if (tag->value == kTagGraphInitializer) {
      auto r = read_length_delimited(g, pos);
      if (!r) return kernel_fail(format_error(r.error()));
      auto tensor = parse_tensor(g.subspan(r->begin, r->end - r->begin));
      // One malformed tensor fails the whole parse, unlike one of an unkept type.
      if (!tensor) return kernel_fail(std::move(tensor.error()));
      if (*tensor) {
        // The key is a separate copy because the tensor, moved in the same call, keeps its own
        // name.
        std::string name = (*tensor)->name;
        // With duplicate names the later tensor replaces the earlier one.
        inits.insert_or_assign(std::move(name), std::move(**tensor));
      }
      pos = r->next;
      continue;
    }
    auto next = skip_protobuf_field(g, pos, static_cast<std::uint32_t>(tag->value & 7));
    if (!next) return kernel_fail(format_error(next.error()));
    pos = *next;
  }
  // Also reached when every initializer had an element type that is not kept.
  if (inits.empty()) return kernel_fail(format_error("graph has no initializers"));
  return inits;
}

KernelResult<OnnxInitializers> parse_onnx_model(const std::filesystem::path& path) {
  // Cleared so that a value left by an earlier call is not reported as this one's cause.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return kernel_fail(io_error(path.string(), system_error_text(errno)));
  std::vector<std::uint8_t> bytes;
  while (true) {
    const std::size_t old = bytes.size();
    // Makes room for a full chunk, then trims to what arrived. A file of 100000 bytes takes reads
    // of 65536 and 34464; one of exactly 65536 needs a second read that returns 0.
    bytes.resize(old + kReadChunk);
    const std::size_t got = std::fread(bytes.data() + old, 1, kReadChunk, file.get());
    bytes.resize(old + got);
    if (got == kReadChunk) continue;
    // A short count means end of file or failure, and only ferror tells them apart.
    if (std::ferror(file.get())) return kernel_fail(io_error(path.string(), system_error_text(errno)));
    break;
  }
  return parse_onnx_bytes(bytes);
}

}  // namespace tessarine_kernels
