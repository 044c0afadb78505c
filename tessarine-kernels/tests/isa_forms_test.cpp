// The choice of vector form from a processor's features: each form is taken exactly where the
// instructions it is compiled for are reported, whatever the processor running the test.
#include "isa_forms.h"

#include <gtest/gtest.h>

namespace {

using tessarine_kernels::Int8Form;
using tessarine_kernels::detail::f32_form_for;
using tessarine_kernels::detail::F32Form;
using tessarine_kernels::detail::int8_form_for;
using tessarine_kernels::detail::IsaFeatures;
using tessarine_kernels::detail::quantize_form_for;
using tessarine_kernels::detail::QuantizeForm;

struct Case {
  const char* name;
  IsaFeatures features;  // avx2, avx_vnni, avx512f, avx512_bw_vl, avx512_vnni
  // the forms chosen: f32, int8, quantisers
  F32Form f32;
  Int8Form int8;
  QuantizeForm quantize;
};

void expect_choices(const Case& c) {
  EXPECT_EQ(f32_form_for(c.features), c.f32) << c.name;
  EXPECT_EQ(int8_form_for(c.features), c.int8) << c.name;
  EXPECT_EQ(quantize_form_for(c.features), c.quantize) << c.name;
}

TEST(VectorFormChoice, The512BitFormsGoWhereTheirInstructionsAre) {
  const Case cases[] = {
      // The f32 forms need AVX-512 F alone, the 16-wide quantisers BW and VL as well.
      {"AVX-512 F without BW and VL", {true, false, true, false, false}, F32Form::Avx512, Int8Form::Avx2, QuantizeForm::Avx2},
      {"AVX-512 F, BW and VL", {true, false, true, true, false}, F32Form::Avx512, Int8Form::Avx2, QuantizeForm::Avx512},
      {"AVX-512 VNNI, no AVX-VNNI", {true, false, true, true, true}, F32Form::Avx512, Int8Form::Vnni, QuantizeForm::Avx512},
      {"AVX-512 VNNI and AVX-VNNI", {true, true, true, true, true}, F32Form::Avx512, Int8Form::Vnni, QuantizeForm::Avx512},
  };
  for (const Case& c : cases) expect_choices(c);
}

TEST(VectorFormChoice, The256BitFormsGoWhereAvx2Is) {
  const Case cases[] = {
      {"AVX2 and FMA", {true, false, false, false, false}, F32Form::Avx2, Int8Form::Avx2, QuantizeForm::Avx2},
      {"AVX-VNNI without AVX-512", {true, true, false, false, false}, F32Form::Avx2, Int8Form::AvxVnni, QuantizeForm::Avx2},
      {"AVX-VNNI with AVX-512 F, BW and VL", {true, true, true, true, false}, F32Form::Avx512, Int8Form::AvxVnni, QuantizeForm::Avx512},
  };
  for (const Case& c : cases) expect_choices(c);
}

TEST(VectorFormChoice, NoVectorFormWithoutAvx2) {
  // Every vector form leans on the 256-bit set, so flags reported without it choose nothing wider.
  const Case cases[] = {
      {"nothing", {}, F32Form::Portable, Int8Form::Portable, QuantizeForm::Portable},
      {"AVX-512 flags without AVX2", {false, false, true, true, true}, F32Form::Portable, Int8Form::Portable, QuantizeForm::Portable},
      {"AVX-VNNI flag without AVX2", {false, true, false, false, false}, F32Form::Portable, Int8Form::Portable, QuantizeForm::Portable},
  };
  for (const Case& c : cases) expect_choices(c);
}

}  // namespace
