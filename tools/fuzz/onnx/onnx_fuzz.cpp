// libFuzzer target for the ONNX initializer reader: any bytes must parse or fail with a value, never read out of
// bounds; every kept tensor must hold exactly the values its dims promise, and lookup must cope with what it got.
#include <cstddef>
#include <cstdint>
#include <string>

#include "onnx_wire.h"

namespace {

using namespace tessarine_kernels;

constexpr std::string_view kQuantized = "_quantized";

void check_lookup(const OnnxInitializers& inits, const std::string& name, const InitTensor& t) {
  (void)get_initializer(inits, name, t.dims);
  if (t.dims.size() == 3) (void)get_initializer(inits, name, Shape{t.dims[0], t.dims[2], t.dims[1]});
  if (name.size() <= kQuantized.size() || !name.ends_with(kQuantized)) return;
  const std::string base = name.substr(0, name.size() - kQuantized.size());
  (void)get_initializer(inits, base, t.dims);
  if (t.dims.size() == 3) (void)get_initializer(inits, base, Shape{t.dims[0], t.dims[2], t.dims[1]});
  auto q = get_quantized_weight(inits, base, t.dims);
  if (q && q->values.size() != t.value_count()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inits = parse_onnx_bytes(Bytes(data, size));
  if (!inits) {
    if (inits.error().kind != KernelErrorKind::Format || inits.error().text().empty()) __builtin_trap();
    return 0;
  }
  if (inits->empty()) __builtin_trap();
  for (const auto& [name, t] : *inits) {
    std::uint64_t expected = 1;
    for (std::uint64_t d : t.dims) expected *= d;
    if (t.value_count() != expected || name != t.name) __builtin_trap();
    check_lookup(*inits, name, t);
  }
  return 0;
}
