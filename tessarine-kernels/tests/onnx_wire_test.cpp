// The bounded Protocol Buffers readers and the lossy UTF-8 decoding of tensor names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "onnx_wire.h"

namespace tessarine_kernels {
namespace {

using ByteList = std::vector<std::uint8_t>;

// Nine continuation bytes: the tenth byte of a varint sits at shift 63.
ByteList nine_ff_then(std::uint8_t last) {
  ByteList b(9, 0xFF);
  b.push_back(last);
  return b;
}

TEST(OnnxWire, ReadVarint) {
  struct Case {
    ByteList bytes;
    std::size_t pos;
    std::uint64_t value;
    std::size_t next;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, 0, 1, ""},
      {{0x96, 0x01}, 0, 150, 2, ""},
      {{0x05, 0x07}, 1, 7, 2, ""},
      {{0x80, 0x00}, 0, 0, 2, ""},  // a non-minimal zero is still zero
      {nine_ff_then(0x01), 0, UINT64_MAX, 10, ""},
      {nine_ff_then(0x7E), 0, UINT64_MAX >> 1, 10, ""},  // only the lowest bit of the tenth byte counts
      {nine_ff_then(0x80), 0, 0, 0, "varint overflow"},
      {{0x80}, 0, 0, 0, "truncated varint"},
      {{}, 0, 0, 0, "truncated varint"},
      {{0x01}, 1, 0, 0, "truncated varint"},
  };
  for (const Case& c : cases) {
    auto r = read_varint(c.bytes, c.pos);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->next, c.next);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(OnnxWire, ReadLengthDelimited) {
  struct Case {
    ByteList bytes;
    std::size_t pos;
    RangeRead range;
    std::string error;
  };
  ByteList huge = {0x0A};  // a byte before the length, so its end overflows
  for (std::uint8_t b : nine_ff_then(0x01)) huge.push_back(b);
  const std::vector<Case> cases = {
      {{0x02, 'a', 'b'}, 0, {1, 3, 3}, ""},
      {{0x00}, 0, {1, 1, 1}, ""},
      {{0x09, 0x01, 'x', 0x07}, 1, {2, 3, 3}, ""},
      {{0x03, 'a', 'b'}, 0, {}, "truncated length-delimited field"},
      {huge, 1, {}, "length overflow"},
      {{0x80}, 0, {}, "truncated varint"},
  };
  for (const Case& c : cases) {
    auto r = read_length_delimited(c.bytes, c.pos);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->begin, c.range.begin);
      EXPECT_EQ(r->end, c.range.end);
      EXPECT_EQ(r->next, c.range.next);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(OnnxWire, SkipFieldByWireType) {
  struct Case {
    ByteList bytes;
    std::uint32_t wire;
    std::size_t next;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x96, 0x01, 0x00}, 0, 2, ""},
      {ByteList(8, 0), 1, 8, ""},
      {ByteList(7, 0), 1, 0, "truncated 64-bit field"},
      {{0x02, 'a', 'b', 'c'}, 2, 3, ""},
      {{0x05, 'a'}, 2, 0, "truncated length-delimited field"},
      {ByteList(4, 0), 5, 4, ""},
      {ByteList(3, 0), 5, 0, "truncated 32-bit field"},
      {{0x00}, 3, 0, "unsupported protobuf wire type 3"},
      {{0x00}, 4, 0, "unsupported protobuf wire type 4"},
      {{0x00}, 6, 0, "unsupported protobuf wire type 6"},
      {{0x00}, 7, 0, "unsupported protobuf wire type 7"},
  };
  for (const Case& c : cases) {
    auto r = skip_protobuf_field(c.bytes, 0, c.wire);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << "wire " << c.wire << ": " << r.error();
      EXPECT_EQ(*r, c.next);
    } else {
      ASSERT_FALSE(r.has_value()) << "wire " << c.wire;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(OnnxWire, NamesDecodeWithReplacementOfEachBrokenSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"conv.weight", "conv.weight"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + fffd + "b"},
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82x", fffd + "x"},                    // a cut-off sequence is one replacement
      {"\xF0\x9F\x98", fffd},                       // cut off at the end
      {"\xC0\xAF", fffd + fffd},                    // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xC3\xC3\xA9", fffd + "\xC3\xA9"},          // resumes at the byte that broke the sequence
  };
  for (const Case& c : cases) {
    const ByteList bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(decode_utf8_lossy(bytes), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessarine_kernels
