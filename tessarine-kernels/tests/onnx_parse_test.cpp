// Reading ONNX files made by the test writer: which initializers are kept, how their encodings are read, and
// the exact failure text of every malformed file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/onnx_writer.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {
namespace {

using namespace tessarine_kernels::test;

// Builds an expected entry with only the list of its kind filled. The comparison covers all three
// lists, so values that the parser put into the wrong one are noticed.
InitTensor f32_tensor(std::string name, Shape dims, std::vector<float> values) {
  InitTensor t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.kind = InitKind::Float;
  t.f32 = std::move(values);
  return t;
}

InitTensor i8_tensor(std::string name, Shape dims, std::vector<std::int8_t> values) {
  InitTensor t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.kind = InitKind::Int8;
  t.i8 = std::move(values);
  return t;
}

// Takes values at full width, because int32 initializers must not lose their upper bytes the way
// int8 ones read from int32_data do.
InitTensor i32_tensor(std::string name, Shape dims, std::vector<std::int32_t> values) {
  InitTensor t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.kind = InitKind::Int32;
  t.i32 = std::move(values);
  return t;
}

// Stops at the bytes of the graph, where model_with makes a whole model, so that a test can put
// two graph fields into one model.
std::string graph_of(const std::vector<std::string>& tensors) {
  GraphWriter g;
  for (const std::string& t : tensors) g.initializer(t);
  return g.bytes();
}

class OnnxParse : public ::testing::Test {
 protected:
  // Hands back the result unchecked, since the same helper serves the tests that want a parse to
  // fail; each caller has to check has_value() first.
  KernelResult<OnnxInitializers> parse(const std::string& bytes) {
    const std::filesystem::path path = dir_.path() / "model.onnx";
    write_file(path, bytes);
    return parse_onnx_model(path);
  }
  TempDir dir_;
};

TEST_F(OnnxParse, KeepsTheInitializersAsEncoded) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<InitTensor> want;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character. Each invalid byte in the test name, 0xFF
  // and the unfinished 0xC3 at the end, turns into one of these.
  const std::string fffd = "\xEF\xBF\xBD";
  // Int8 values from int32_data keep their low byte: 300 is 0x12C, so 0x2C = 44 remains, and -129
  // ends in 0x7F, which is 127. The type 2^32 + 1 has 1 in its low 32 bits and so counts as float.
  // A repeated name, data_type or raw_data replaces the earlier one, while float_data pieces are
  // appended. The untyped tensor claims 5 elements but holds one byte, which shows that a dropped
  // type is not checked for its count.
  const std::vector<Case> cases = {
      {"float in raw_data",
       model_with({float_tensor("W", {2, 3}, {1, 2, 3, 4, 5, -6.5f})}),
       {f32_tensor("W", {2, 3}, {1, 2, 3, 4, 5, -6.5f})}},
      {"float in packed float_data, packed dims",
       model_with({TensorWriter().packed_dims({3}).data_type(kOnnxFloat).name("b").float_data({0.5f, 1, 2}).bytes()}),
       {f32_tensor("b", {3}, {0.5f, 1, 2})}},
      {"fixed and packed float_data concatenated in file order",
       model_with({TensorWriter()
                       .dims({4})
                       .data_type(kOnnxFloat)
                       .name("f")
                       .float_data_fixed(1)
                       .float_data({2, 3})
                       .float_data_fixed(4)
                       .bytes()}),
       {f32_tensor("f", {4}, {1, 2, 3, 4})}},
      {"scalar holds one value", model_with({float_tensor("s", {}, {7})}), {f32_tensor("s", {}, {7})}},
      {"dim of 0 holds none", model_with({float_tensor("z", {3, 0}, {})}), {f32_tensor("z", {3, 0}, {})}},
      {"negative dim read as 0", model_with({float_tensor("n", {-1}, {})}), {f32_tensor("n", {0}, {})}},
      {"int8 in raw_data", model_with({int8_tensor("q", {2, 2}, {-128, -1, 0, 127})}),
       {i8_tensor("q", {2, 2}, {-128, -1, 0, 127})}},
      {"int8 through int32_data keeps the low byte",
       model_with({TensorWriter().dims({4}).data_type(kOnnxInt8).name("q").int32_data({300, -1}).int32_data_one(-129)
                       .int32_data_one(127).bytes()}),
       {i8_tensor("q", {4}, {44, -1, 127, 127})}},
      {"int32 in raw_data and in int32_data",
       model_with({int32_tensor("r", {3}, {-2, 0, 2147483647}),
                   TensorWriter().dims({2}).data_type(kOnnxInt32).name("l").int32_data({-5, 70000}).bytes()}),
       {i32_tensor("l", {2}, {-5, 70000}), i32_tensor("r", {3}, {-2, 0, 2147483647})}},
      {"present empty raw_data wins over float_data",
       model_with({TensorWriter().dims({0}).data_type(kOnnxFloat).name("e").float_data({1, 2}).raw_data("").bytes()}),
       {f32_tensor("e", {0}, {})}},
      {"second name field counts",
       model_with({TensorWriter().name("first").dims({1}).data_type(kOnnxFloat).name("second").raw_floats({1}).bytes()}),
       {f32_tensor("second", {1}, {1})}},
      {"last data_type and last raw_data count",
       model_with({TensorWriter().dims({1}).data_type(kOnnxInt8).raw_int8({1}).data_type(kOnnxFloat).name("t")
                       .raw_floats({9}).bytes()}),
       {f32_tensor("t", {1}, {9})}},
      {"data_type compared on its low 32 bits",
       model_with({TensorWriter().dims({1}).data_type((std::int64_t{1} << 32) + 1).name("t").raw_floats({3}).bytes()}),
       {f32_tensor("t", {1}, {3})}},
      {"duplicate name: the later initializer wins",
       model_with({float_tensor("d", {1}, {1}), int8_tensor("d", {2}, {5, 6})}), {i8_tensor("d", {2}, {5, 6})}},
      {"second graph field counts",
       ModelWriter().graph(graph_of({float_tensor("old", {1}, {1})})).graph(graph_of({float_tensor("new", {1}, {2})}))
           .bytes(),
       {f32_tensor("new", {1}, {2})}},
      {"other element types dropped",
       model_with({TensorWriter().dims({2}).data_type(kOnnxInt64).name("i64").int32_data({1, 2}).bytes(),
                   TensorWriter().dims({1}).data_type(kOnnxUint8).name("u8").raw_data("\x01").bytes(),
                   TensorWriter().dims({5}).name("untyped").raw_data("x").bytes(), float_tensor("kept", {1}, {1})}),
       {f32_tensor("kept", {1}, {1})}},
      {"unlisted fields and listed fields with other wire types skipped",
       model_with({TensorWriter()
                       .raw(ProtoWriter()
                                .fixed32_field(1, 99)      // dims as fixed32
                                .bytes_field(2, "x")       // data_type as bytes
                                .bytes_field(3, "seg")     // segment
                                .fixed64_field(4, 1)       // float_data as fixed64
                                .fixed32_field(5, 1)       // int32_data as fixed32
                                .varint_field(6, 1)        // string_data field number
                                .varint_field(7, 1)        // int64_data
                                .varint_field(8, 1)        // name as varint
                                .fixed32_field(9, 1)       // raw_data as fixed32
                                .bytes_field(13, "ext")    // external_data
                                .varint_field(0, 5)        // field number 0
                                .bytes())
                       .dims({2})
                       .data_type(kOnnxFloat)
                       .name("w")
                       .raw_floats({1, 2})
                       .bytes()}),
       {f32_tensor("w", {2}, {1, 2})}},
      {"invalid UTF-8 in a name", model_with({float_tensor("a\xFF" "b\xC3", {1}, {1})}),
       {f32_tensor("a" + fffd + "b" + fffd, {1}, {1})}},
      {"tensor without a name field", model_with({TensorWriter().dims({1}).data_type(kOnnxFloat).raw_floats({1}).bytes()}),
       {f32_tensor("", {1}, {1})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse(c.file);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Looking up the wanted names alone would miss extra entries. The size check catches a tensor
    // that should have been dropped, or one left over from an earlier graph field.
    ASSERT_EQ(got->size(), c.want.size());
    for (const InitTensor& want : c.want) {
      // Searching by name makes the order in the table irrelevant. The key and the name inside the
      // entry are both checked, as they are stored separately.
      auto it = got->find(want.name);
      ASSERT_NE(it, got->end()) << want.name;
      const InitTensor& t = it->second;
      EXPECT_EQ(t.name, want.name);
      EXPECT_EQ(t.dims, want.dims);
      EXPECT_EQ(t.kind, want.kind);
      // The lists that do not belong to the kind are compared too and must be empty. For the
      // duplicate name this shows that the later int8 tensor replaced the float one without
      // keeping its values.
      EXPECT_EQ(t.f32, want.f32);
      EXPECT_EQ(t.i8, want.i8);
      EXPECT_EQ(t.i32, want.i32);
    }
  }
}

TEST_F(OnnxParse, MalformedFilesFailWithTheirText) {
  // A bare start tag with nothing after it is enough, because the wire type itself is refused
  // before any content is looked for.
  const std::string group_start = encode_tag(1, kWireGroupStart);
  // A length of 2^64 - 1: its end overflows once any byte precedes it.
  const std::string huge_length = std::string(9, '\xFF') + "\x01";
  // A complete model to damage at its end. Bytes added after its graph must still cause an error,
  // so the parser may not stop once it has found a graph.
  const std::string valid = model_with({float_tensor("W", {2}, {1, 2})});
  // A graph whose one initializer claims more bytes than the graph holds, though the file holds enough.
  const std::string escaping_graph =
      ModelWriter().raw(encode_tag(7, kWireBytes) + encode_varint(2) + encode_tag(5, kWireBytes) + encode_varint(20))
          .raw(ProtoWriter().bytes_field(2, std::string(30, 'p')).bytes())
          .bytes();
  struct Case {
    const char* what;
    std::string file;
    std::string text;
  };
  // Counts are compared with the product of the dims: [2, 3] wants 6, the empty product of []
  // wants 1, and -1 is read as 0, so [4, -1] wants 0. Broken float_data fails even in a tensor
  // without a data_type, so it is checked while the fields are read, before unused types are
  // dropped. A graph with nothing but int64 tensors counts as having no initializers. In the
  // packed dims, 0x80 announces another byte that the field does not have, although the file goes
  // on.
  const std::vector<Case> cases = {
      {"empty file", "", "ModelProto has no graph"},
      {"model without graph", ModelWriter().bytes(), "ModelProto has no graph"},
      {"graph field with wire type 0 is no graph", ModelWriter().raw(ProtoWriter().varint_field(7, 1).bytes()).bytes(),
       "ModelProto has no graph"},
      {"empty graph", ModelWriter().graph("").bytes(), "graph has no initializers"},
      {"graph of int64 only",
       model_with({TensorWriter().dims({1}).data_type(kOnnxInt64).name("i").int32_data({1}).bytes()}),
       "graph has no initializers"},
      {"float raw_data of 5 bytes",
       model_with({TensorWriter().dims({1}).data_type(kOnnxFloat).name("W").raw_data("12345").bytes()}),
       "raw_data for W not multiple of 4"},
      {"int32 raw_data of 6 bytes",
       model_with({TensorWriter().dims({1}).data_type(kOnnxInt32).name("I").raw_data("123456").bytes()}),
       "raw_data for I not multiple of 4"},
      {"value count below the dims", model_with({float_tensor("W", {2, 3}, {1, 2, 3, 4, 5})}),
       "initializer W has 5 values, shape [2, 3] wants 6"},
      {"scalar with two values", model_with({float_tensor("s", {}, {1, 2})}),
       "initializer s has 2 values, shape [] wants 1"},
      {"dim -1 with a value", model_with({float_tensor("n", {4, -1}, {1})}),
       "initializer n has 1 values, shape [4, 0] wants 0"},
      {"empty raw_data hides float_data",
       model_with({TensorWriter().dims({2}).data_type(kOnnxFloat).name("e").float_data({1, 2}).raw_data("").bytes()}),
       "initializer e has 0 values, shape [2] wants 2"},
      {"int8 count checked too", model_with({int8_tensor("q", {3}, {1, 2})}),
       "initializer q has 2 values, shape [3] wants 3"},
      {"packed float_data of 6 bytes",
       model_with({TensorWriter().name("f").raw(ProtoWriter().bytes_field(4, "123456").bytes()).bytes()}),
       "float_data length not multiple of 4"},
      {"fixed float_data cut short",
       model_with({TensorWriter().name("f").raw(encode_tag(4, kWireFixed32) + "ab").bytes()}),
       "truncated float_data"},
      {"varint cut short at the end of the file", valid + "\x80", "truncated varint"},
      {"varint too long", std::string(10, '\xFF'), "varint overflow"},
      {"length overflowing 64 bits", encode_tag(7, kWireBytes) + huge_length, "length overflow"},
      {"graph longer than the file", encode_tag(7, kWireBytes) + encode_varint(100) + "abc",
       "truncated length-delimited field"},
      {"file cut off in its last byte", valid.substr(0, valid.size() - 1), "truncated length-delimited field"},
      {"tensor runs past its graph", escaping_graph, "truncated length-delimited field"},
      {"64-bit field cut short", ModelWriter().raw(encode_tag(3, kWireFixed64) + "1234567").bytes(),
       "truncated 64-bit field"},
      {"32-bit field cut short", ModelWriter().raw(encode_tag(3, kWireFixed32) + "123").bytes(),
       "truncated 32-bit field"},
      {"group in the model", valid + group_start, "unsupported protobuf wire type 3"},
      {"group in the graph", ModelWriter().graph(GraphWriter().raw(group_start).bytes()).bytes(),
       "unsupported protobuf wire type 3"},
      {"group in a tensor", model_with({TensorWriter().name("t").raw(group_start).bytes()}),
       "unsupported protobuf wire type 3"},
      {"group end", ModelWriter().raw(encode_tag(1, 4)).bytes(), "unsupported protobuf wire type 4"},
      {"wire type 6", ModelWriter().raw(encode_tag(1, 6)).bytes(), "unsupported protobuf wire type 6"},
      {"wire type 7 after a graph", valid + encode_tag(20, 7), "unsupported protobuf wire type 7"},
      {"truncated varint in packed dims",
       model_with({TensorWriter().name("t").raw(ProtoWriter().bytes_field(1, "\x80").bytes()).bytes()}),
       "truncated varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse(c.file);
    // The error is read only after this check; a file that parses by mistake ends the test here
    // with its case named by the trace.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KernelErrorKind::Format);
    // The table holds only the part that differs, and the shared prefix is added here. The whole
    // text is compared, so rewording a message in the parser means changing its entry in the
    // table.
    EXPECT_EQ(got.error().text(), "not a usable tessarine kernel model: " + c.text);
  }
}

// A file that cannot be read has kind Io and a text with its path and the system's reason, unlike
// the Format errors for bytes that were read but make no sense.
TEST_F(OnnxParse, UnreadableFilesAreIoErrors) {
  const std::filesystem::path missing = dir_.path() / "missing.onnx";
  auto got = parse_onnx_model(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, KernelErrorKind::Io);
  EXPECT_EQ(got.error().text(), "failed to read " + missing.string() + ": No such file or directory");

  // On Linux a directory can be opened for reading and it is the read that fails, so an error at
  // that stage has to be reported as well and not taken for an empty file.
  auto folder = parse_onnx_model(dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "failed to read " + dir_.path().string() + ": Is a directory");
}

// The values take 300000 * 4 = 1.2 million bytes. Comparing all of them would show bytes lost or
// repeated where two chunks meet.
TEST_F(OnnxParse, ReadsAFileLargerThanOneReadChunk) {
  std::vector<float> values(300000);
  // Steps of 0.5 up to 149999.5 are exact in a float, so every element is different and a shifted
  // block cannot pass as equal.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  // The small tensor behind the big one is found only if the position after the large field is
  // right.
  auto got = parse(model_with({float_tensor("big", {300, 1000}, values), int8_tensor("after", {1}, {3})}));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->at("big").f32, values);
  EXPECT_EQ(got->at("after").i8, std::vector<std::int8_t>{3});
}

}  // namespace
}  // namespace tessarine_kernels
