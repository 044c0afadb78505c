// Bounded Protocol Buffers readers behind the ONNX initializer reader, and the in-memory parse they serve.
// Private to the library (tests and the fuzz target reach them); callers use onnx_init.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

using Bytes = std::span<const std::uint8_t>;

// Wire types of the encoding.
inline constexpr std::uint32_t kWireVarint = 0;
inline constexpr std::uint32_t kWireFixed64 = 1;
inline constexpr std::uint32_t kWireLengthDelimited = 2;
inline constexpr std::uint32_t kWireFixed32 = 5;

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t next = 0;
};

// A range [begin, end) of the enclosing bytes, and the position after it.
struct RangeRead {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// Every reader stays inside `bytes` (the enclosing message's range) and fails with a text on a short field.
std::expected<VarintRead, std::string> read_varint(Bytes bytes, std::size_t pos);
std::expected<RangeRead, std::string> read_length_delimited(Bytes bytes, std::size_t pos);
std::expected<std::size_t, std::string> skip_protobuf_field(Bytes bytes, std::size_t pos, std::uint32_t wire_type);

// The walk of parse_onnx_model over bytes already in memory.
KernelResult<OnnxInitializers> parse_onnx_bytes(Bytes bytes);

// Name bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(Bytes bytes);

}  // namespace tessarine_kernels
