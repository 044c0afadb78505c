// Generated diarization model files in a folder of their own, and the model set that names their sizes and
// digests, so the real host checks and loads them as it would the installed ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ids.h"
#include "infrastructure/diarization/diarization_host.h"
#include "support/resnet34_model.h"
#include "support/segmentation_model.h"

namespace taliven::testing {

inline void write_model_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The two files under the installed names in `folder`, and the set naming their sizes and digests.
inline DiarizationModels write_model_set(const std::filesystem::path& folder, const std::string& segmentation,
                                         const std::string& embedding) {
  write_model_bytes(folder / "powerset_int8.onnx", segmentation);
  write_model_bytes(folder / "resnet34_int8.onnx", embedding);
  return DiarizationModels{{"powerset_int8.onnx", segmentation.size(), sha256_hex(segmentation)},
                           {"resnet34_int8.onnx", embedding.size(), sha256_hex(embedding)},
                           folder};
}

// Both generated networks (seeded, int8 like the installed ones) written into `folder`.
inline DiarizationModels write_generated_models(const std::filesystem::path& folder) {
  namespace gen = tessarine_kernels::test;
  static const std::string segmentation = gen::make_segmentation_model({.int8 = true, .seed = 11}).bytes;
  static const std::string embedding = gen::make_resnet34_model({.int8 = true, .seed = 12}).bytes;
  return write_model_set(folder, segmentation, embedding);
}

// The hand-set networks (int8): speech frames marked as one local speaker, and an embedding that separates the
// conversation generator's first two voices.
inline DiarizationModels write_analytic_models(const std::filesystem::path& folder) {
  namespace gen = tessarine_kernels::test;
  static const std::string segmentation = gen::make_speech_marking_segmentation_model(true).bytes;
  static const std::string embedding = gen::make_spectral_resnet34_model(true).bytes;
  return write_model_set(folder, segmentation, embedding);
}

// The serve harness's --diarization-models settings naming the set's folder, sizes and digests.
inline nlohmann::json serve_diarization_models(const DiarizationModels& models) {
  nlohmann::json files = nlohmann::json::object();
  for (const DiarizationModelFile* file : {&models.segmentation, &models.embedding}) {
    files[file->name] = {{"sha256", file->sha256}, {"byteSize", file->size}};
  }
  return {{"folder", models.folder.value_or(std::filesystem::path()).string()}, {"files", files}};
}

}  // namespace taliven::testing
