// Encoding side of the test ONNX writer: varints, tags, little-endian payloads and the three messages.
// Only what the reader's tests need; it writes exactly what it is told, valid or not.
#include "support/onnx_writer.h"

#include <bit>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tessarine_kernels::test {

namespace {

// ModelProto and GraphProto field numbers the writer fills besides the graph and initializers.
constexpr std::uint64_t kModelIrVersion = 1;
constexpr std::uint64_t kModelProducerName = 2;
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kModelOpsetImport = 8;
constexpr std::uint64_t kOpsetVersion = 2;
constexpr std::uint64_t kGraphNode = 1;
constexpr std::uint64_t kGraphName = 2;
constexpr std::uint64_t kGraphInitializer = 5;
constexpr std::uint64_t kGraphInput = 11;
constexpr std::uint64_t kNodeOpType = 4;
constexpr std::uint64_t kValueInfoName = 1;
// TensorProto field numbers.
constexpr std::uint64_t kTensorDims = 1;
constexpr std::uint64_t kTensorDataType = 2;
constexpr std::uint64_t kTensorFloatData = 4;
constexpr std::uint64_t kTensorInt32Data = 5;
constexpr std::uint64_t kTensorName = 8;
constexpr std::uint64_t kTensorRawData = 9;
// ONNX IR version 8 with opset 17, as current exporters write.
constexpr std::uint64_t kIrVersion = 8;
constexpr std::uint64_t kOpset = 17;

void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Negative int32 and int64 values travel as their 64-bit two's complement, as protobuf writes them.
std::uint64_t as_varint_value(std::int64_t v) { return static_cast<std::uint64_t>(v); }

}  // namespace

std::string encode_varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string encode_tag(std::uint64_t field, std::uint32_t wire_type) { return encode_varint(field << 3 | wire_type); }

ProtoWriter& ProtoWriter::varint_field(std::uint64_t field, std::uint64_t value) {
  out_ += encode_tag(field, kWireVarint) + encode_varint(value);
  return *this;
}

ProtoWriter& ProtoWriter::bytes_field(std::uint64_t field, std::string_view payload) {
  out_ += encode_tag(field, kWireBytes) + encode_varint(payload.size());
  out_.append(payload);
  return *this;
}

ProtoWriter& ProtoWriter::fixed32_field(std::uint64_t field, std::uint32_t value) {
  out_ += encode_tag(field, kWireFixed32);
  put_u32_le(out_, value);
  return *this;
}

ProtoWriter& ProtoWriter::fixed64_field(std::uint64_t field, std::uint64_t value) {
  out_ += encode_tag(field, kWireFixed64);
  put_u32_le(out_, static_cast<std::uint32_t>(value));
  put_u32_le(out_, static_cast<std::uint32_t>(value >> 32));
  return *this;
}

ProtoWriter& ProtoWriter::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

TensorWriter& TensorWriter::name(std::string_view name) {
  proto_.bytes_field(kTensorName, name);
  return *this;
}

TensorWriter& TensorWriter::dims(const std::vector<std::int64_t>& dims) {
  for (std::int64_t d : dims) proto_.varint_field(kTensorDims, as_varint_value(d));
  return *this;
}

TensorWriter& TensorWriter::packed_dims(const std::vector<std::int64_t>& dims) {
  std::string packed;
  for (std::int64_t d : dims) packed += encode_varint(as_varint_value(d));
  proto_.bytes_field(kTensorDims, packed);
  return *this;
}

TensorWriter& TensorWriter::data_type(std::int64_t type) {
  proto_.varint_field(kTensorDataType, as_varint_value(type));
  return *this;
}

TensorWriter& TensorWriter::float_data(const std::vector<float>& values) {
  std::string packed;
  for (float v : values) put_u32_le(packed, std::bit_cast<std::uint32_t>(v));
  proto_.bytes_field(kTensorFloatData, packed);
  return *this;
}

TensorWriter& TensorWriter::float_data_fixed(float value) {
  proto_.fixed32_field(kTensorFloatData, std::bit_cast<std::uint32_t>(value));
  return *this;
}

TensorWriter& TensorWriter::int32_data(const std::vector<std::int32_t>& values) {
  std::string packed;
  for (std::int32_t v : values) packed += encode_varint(as_varint_value(v));
  proto_.bytes_field(kTensorInt32Data, packed);
  return *this;
}

TensorWriter& TensorWriter::int32_data_one(std::int32_t value) {
  proto_.varint_field(kTensorInt32Data, as_varint_value(value));
  return *this;
}

TensorWriter& TensorWriter::raw_data(std::string_view bytes) {
  proto_.bytes_field(kTensorRawData, bytes);
  return *this;
}

TensorWriter& TensorWriter::raw_floats(const std::vector<float>& values) {
  std::string raw;
  for (float v : values) put_u32_le(raw, std::bit_cast<std::uint32_t>(v));
  return raw_data(raw);
}

TensorWriter& TensorWriter::raw_int8(const std::vector<std::int8_t>& values) {
  std::string raw;
  for (std::int8_t v : values) raw.push_back(static_cast<char>(v));
  return raw_data(raw);
}

TensorWriter& TensorWriter::raw_int32(const std::vector<std::int32_t>& values) {
  std::string raw;
  for (std::int32_t v : values) put_u32_le(raw, static_cast<std::uint32_t>(v));
  return raw_data(raw);
}

TensorWriter& TensorWriter::raw(std::string_view bytes) {
  proto_.raw(bytes);
  return *this;
}

std::string float_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
  return TensorWriter().dims(dims).data_type(kOnnxFloat).name(name).raw_floats(values).bytes();
}

std::string int8_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                        const std::vector<std::int8_t>& values) {
  return TensorWriter().dims(dims).data_type(kOnnxInt8).name(name).raw_int8(values).bytes();
}

std::string int32_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::int32_t>& values) {
  return TensorWriter().dims(dims).data_type(kOnnxInt32).name(name).raw_int32(values).bytes();
}

GraphWriter::GraphWriter() {
  proto_.bytes_field(kGraphNode, ProtoWriter().bytes_field(kNodeOpType, "Conv").bytes());
  proto_.bytes_field(kGraphName, "main_graph");
  proto_.bytes_field(kGraphInput, ProtoWriter().bytes_field(kValueInfoName, "input").bytes());
}

GraphWriter& GraphWriter::initializer(std::string_view tensor_bytes) {
  proto_.bytes_field(kGraphInitializer, tensor_bytes);
  return *this;
}

GraphWriter& GraphWriter::raw(std::string_view bytes) {
  proto_.raw(bytes);
  return *this;
}

ModelWriter::ModelWriter() {
  proto_.varint_field(kModelIrVersion, kIrVersion);
  proto_.bytes_field(kModelProducerName, "tessarine-tests");
  proto_.bytes_field(kModelOpsetImport, ProtoWriter().varint_field(kOpsetVersion, kOpset).bytes());
}

ModelWriter& ModelWriter::graph(std::string_view graph_bytes) {
  proto_.bytes_field(kModelGraph, graph_bytes);
  return *this;
}

ModelWriter& ModelWriter::raw(std::string_view bytes) {
  proto_.raw(bytes);
  return *this;
}

std::string model_with(const std::vector<std::string>& tensors) {
  GraphWriter graph;
  for (const std::string& t : tensors) graph.initializer(t);
  return ModelWriter().graph(graph.bytes()).bytes();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-onnx-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tessarine_kernels::test
