// Test-only writer of small ONNX model files, so the reader's tests make their own fixtures, broken ones
// included. Fields are written in call order; nothing here validates what it writes.
//
//   std::string t = TensorWriter().name("w").dims({2, 3}).data_type(kOnnxFloat).raw_floats({1, 2, 3, 4, 5, 6}).bytes();
//   std::string file = ModelWriter().graph(GraphWriter().initializer(t).bytes()).bytes();
//   TempDir dir;  write_file(dir.path() / "m.onnx", file);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine_kernels::test {

// ONNX TensorProto.DataType numbers used by the tests.
inline constexpr std::int64_t kOnnxFloat = 1;
inline constexpr std::int64_t kOnnxUint8 = 2;
inline constexpr std::int64_t kOnnxInt8 = 3;
inline constexpr std::int64_t kOnnxInt32 = 6;
inline constexpr std::int64_t kOnnxInt64 = 7;

// Wire types of the encoding.
inline constexpr std::uint32_t kWireVarint = 0;
inline constexpr std::uint32_t kWireFixed64 = 1;
inline constexpr std::uint32_t kWireBytes = 2;
inline constexpr std::uint32_t kWireGroupStart = 3;
inline constexpr std::uint32_t kWireFixed32 = 5;

std::string encode_varint(std::uint64_t value);
std::string encode_tag(std::uint64_t field, std::uint32_t wire_type);

// Raw Protocol Buffers fields.
class ProtoWriter {
 public:
  ProtoWriter& varint_field(std::uint64_t field, std::uint64_t value);
  ProtoWriter& bytes_field(std::uint64_t field, std::string_view payload);
  ProtoWriter& fixed32_field(std::uint64_t field, std::uint32_t value);
  ProtoWriter& fixed64_field(std::uint64_t field, std::uint64_t value);
  ProtoWriter& raw(std::string_view bytes);  // anything at all, e.g. a bare tag or a cut-off field
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// One TensorProto.
class TensorWriter {
 public:
  TensorWriter& name(std::string_view name);
  TensorWriter& dims(const std::vector<std::int64_t>& dims);         // one varint field per size
  TensorWriter& packed_dims(const std::vector<std::int64_t>& dims);  // one packed field
  TensorWriter& data_type(std::int64_t type);
  TensorWriter& float_data(const std::vector<float>& values);        // packed
  TensorWriter& float_data_fixed(float value);                       // one 4-byte entry
  TensorWriter& int32_data(const std::vector<std::int32_t>& values);  // packed varints
  TensorWriter& int32_data_one(std::int32_t value);                  // one varint entry
  TensorWriter& raw_data(std::string_view bytes);
  TensorWriter& raw_floats(const std::vector<float>& values);
  TensorWriter& raw_int8(const std::vector<std::int8_t>& values);
  TensorWriter& raw_int32(const std::vector<std::int32_t>& values);
  TensorWriter& raw(std::string_view bytes);
  const std::string& bytes() const { return proto_.bytes(); }

 private:
  ProtoWriter proto_;
};

// Complete tensors with their data in raw_data.
std::string float_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values);
std::string int8_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                        const std::vector<std::int8_t>& values);
std::string int32_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::int32_t>& values);

// One GraphProto: a node, a name and an input before the initializers, as exporters write them.
class GraphWriter {
 public:
  GraphWriter();
  GraphWriter& initializer(std::string_view tensor_bytes);
  GraphWriter& raw(std::string_view bytes);
  const std::string& bytes() const { return proto_.bytes(); }

 private:
  ProtoWriter proto_;
};

// One ModelProto: ir_version, producer and an opset import, then what the test adds.
class ModelWriter {
 public:
  ModelWriter();
  ModelWriter& graph(std::string_view graph_bytes);
  ModelWriter& raw(std::string_view bytes);
  const std::string& bytes() const { return proto_.bytes(); }

 private:
  ProtoWriter proto_;
};

// A model whose one graph holds exactly these initializers.
std::string model_with(const std::vector<std::string>& tensors);

// A fresh folder under the system temp folder, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessarine_kernels::test
