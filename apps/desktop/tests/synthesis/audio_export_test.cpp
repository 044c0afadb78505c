// Artifact finalisation and audio export against a real database and real files: names, target checks, the
// three modes, conversions, the no-replace placement, the failed replace, and the pending-export map.
#include "synthesis/audio_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "application/ids.h"
#include "application/temp_folder.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/database/database.h"
#include "support/platform/media_converter/fake_media_converter.h"

namespace taliven {
namespace {

using testing::Bytes;

std::string describe(const AppError& e) {
  std::string text = e.code;
  if (e.safe_details && e.safe_details->count("field")) text += ":" + e.safe_details->at("field");
  return text;
}

TEST(FinalizeArtifact, SizeAndDigest) {
  testing::TempFolder dir;
  auto empty = testing::write_bytes(dir.path() / "empty.wav", {});
  auto digest = finalize_artifact(empty);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->byte_size, 0);
  EXPECT_EQ(digest->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string bytes(200000, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  testing::write_text(dir.path() / "big.wav", bytes);
  digest = finalize_artifact(dir.path() / "big.wav");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->byte_size, 200000);
  EXPECT_EQ(digest->sha256, sha256_hex(bytes));
  EXPECT_EQ(finalize_artifact(dir.path() / "none.wav").error(), filesystem_error());
}

TEST(AudioFormatFromPath, Cases) {
  struct Case {
    const char* path;
    std::optional<AudioFormat> format;
  };
  std::vector<Case> cases = {
      {"/a/take.wav", AudioFormat::wav}, {"take.WEBM", AudioFormat::webm}, {"x.Mp4", AudioFormat::mp4},
      {"x.tar.ogg", AudioFormat::ogg},   {"x.mp3", AudioFormat::mp3},      {"noext", std::nullopt},
      {"x.flac", std::nullopt},          {".wav", std::nullopt},           {"x.wav.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = audio_format_from_path(c.path);
    if (c.format) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, *c.format) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), validation_error("audio_format")) << c.path;
    }
  }
}

TEST(ExportFileName, Cases) {
  struct Case {
    std::string suggested;
    AudioFormat format;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"  My take.WAV  ", AudioFormat::wav, "My take.wav"},
      {"My take.Wav", AudioFormat::wav, "My take.Wav.wav"},
      {"My take.wav", AudioFormat::wav, "My take.wav"},
      {"a:b?c", AudioFormat::wav, "a-b-c.wav"},
      {"<>:\"/\\|?*", AudioFormat::ogg, "---------.ogg"},
      {"...", AudioFormat::wav, "Taliven.wav"},
      {"    ", AudioFormat::wav, "Taliven.wav"},
      {"", AudioFormat::mp4, "Taliven.mp4"},
      {"tab\there\x7f", AudioFormat::webm, "tab-here-.webm"},
      {"\u00a0\u3000Café\u00a0", AudioFormat::mp3, "Café.mp3"},
      {"\xc2\x85line\xc2\x9f", AudioFormat::wav, "line-.wav"},  // U+0085 trimmed, U+009F replaced
      {" . take . ", AudioFormat::wav, "take.wav"},
      {"Take.ogg", AudioFormat::webm, "Take.ogg.webm"},
      {"语音 合成.OGG", AudioFormat::ogg, "语音 合成.ogg"},
      {std::string(300, 'n'), AudioFormat::wav, std::string(196, 'n') + ".wav"},
      {std::string(195, 'n') + "é.x", AudioFormat::wav, std::string(195, 'n') + "é.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.suggested, c.format), c.expected) << c.suggested;
}

// A data root with a migrated database, one project, one completed job and its audio artifact.
class AudioExportTest : public ::testing::Test {
 protected:
  AudioExportTest() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(out());
    auto db = open_database(root() / "taliven.sqlite3");
    if (!db) std::abort();
    state_ = std::make_unique<AppState>(root(), std::make_shared<Database>(std::move(*db)));
    exec("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
         "VALUES ('p1', 'tts_document', 'Doc', 'active', 'en', 1, 1);");
  }

  std::filesystem::path root() const { return folder_.path() / "data"; }
  std::filesystem::path out() const { return folder_.path() / "out"; }

  void exec(const std::string& sql) {
    auto lock = lock_database(*state_->database);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->execute_batch(sql)) << sql;
  }

  // Writes the artifact file and its rows; answers the artifact id.
  std::string add_artifact(const std::string& name, const Bytes& bytes, const char* status = "completed") {
    std::string job = "job-" + name;
    std::string id = "art-" + name;
    std::string relative = "projects/p1/generated/" + name;
    std::filesystem::create_directories(root() / "projects/p1/generated");
    testing::write_bytes(root() / relative, bytes);
    exec("INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, "
         "updated_at) VALUES ('" + job + "', 'p1', 'l', 'tts_synthesis', '" + status + "', 'local', '{}', 1, 1);");
    exec("INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, created_at) VALUES ('" + id +
         "', '" + job + "', 'audio', '" + relative + "', " + std::to_string(bytes.size()) + ", 2);");
    return id;
  }

  std::string wav_artifact() { return add_artifact("take.wav", testing::wav_pcm16(1, 48000, testing::tone16(4800, 440, 0.4))); }

  std::vector<std::string> export_rows() {
    std::vector<std::string> rows;
    auto lock = lock_database(*state_->database);
    auto st = (*lock)->query("SELECT format, final_path FROM exports ORDER BY created_at, rowid");
    while (st && st->step().value_or(false)) {
      rows.push_back(st->row().optional_text(0).value_or(std::nullopt).value_or("") + " " +
                     st->row().optional_text(1).value_or(std::nullopt).value_or(""));
    }
    return rows;
  }

  std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  Result<ExportResolution> run(const std::string& id, const std::filesystem::path& target, ExportMode mode,
                               AudioFormat format) {
    return export_audio_artifact(*state_, fake_, id, target, mode, format);
  }

  testing::TempFolder folder_;
  std::unique_ptr<AppState> state_;
  FakeMediaConverter fake_;
};

TEST_F(AudioExportTest, SameFormatCopiesByteForByteAndRecordsTheExport) {
  std::string wav = wav_artifact();
  auto done = run(wav, out() / "Take.wav", ExportMode::new_target, AudioFormat::wav);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->conflict_token, std::nullopt);
  EXPECT_EQ(done->file_name, "Take.wav");
  EXPECT_EQ(testing::read_bytes(out() / "Take.wav"), testing::read_bytes(root() / "projects/p1/generated/take.wav"));

  Bytes ogg_bytes = {'O', 'g', 'g', 'S', 0, 2, 9, 9, 9, 9};
  std::string ogg = add_artifact("voice.ogg", ogg_bytes);
  ASSERT_TRUE(run(ogg, out() / "Voice.OGG", ExportMode::new_target, AudioFormat::ogg));
  EXPECT_EQ(testing::read_bytes(out() / "Voice.OGG"), ogg_bytes);
  EXPECT_EQ(export_rows(), (std::vector<std::string>{"wav " + (out() / "Take.wav").string(),
                                                     "ogg " + (out() / "Voice.OGG").string()}));
  EXPECT_EQ(files_in(out()), (std::set<std::string>{"Take.wav", "Voice.OGG"}));
}

TEST_F(AudioExportTest, ConversionsAndTheirRefusals) {
  std::string wav = wav_artifact();
  ASSERT_TRUE(run(wav, out() / "a.ogg", ExportMode::new_target, AudioFormat::ogg));
  EXPECT_TRUE(probe_audio_file(out() / "a.ogg", AudioFormat::ogg));
  ASSERT_TRUE(run(wav, out() / "a.webm", ExportMode::new_target, AudioFormat::webm));
  EXPECT_TRUE(probe_audio_file(out() / "a.webm", AudioFormat::webm));
  ASSERT_TRUE(run(wav, out() / "a.mp4", ExportMode::new_target, AudioFormat::mp4));
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0].source, root() / "projects/p1/generated/take.wav");
  EXPECT_EQ(fake_.calls[0].target.parent_path(), out());
  EXPECT_TRUE(fake_.calls[0].target.filename().string().starts_with(".taliven-"));
  EXPECT_TRUE(fake_.calls[0].target.filename().string().ends_with(".tmp.mp4"));
  EXPECT_EQ(export_rows().back(), "mp4 " + (out() / "a.mp4").string());

  std::string mp3 = add_artifact("old.mp3", {0xFF, 0xFB, 0x90, 0x00, 1, 2});
  struct Case {
    const char* name;
    std::string artifact;
    std::filesystem::path target;
    AudioFormat format;
    std::string error;
  };
  fake_.output = {'n', 'o', 't', ' ', 'm', 'p', '4', '!'};  // fails the probe of the temporary file
  std::vector<Case> cases = {
      {"wav to mp3", wav, out() / "b.mp3", AudioFormat::mp3, "audio_conversion_format_unsupported"},
      {"mp3 to wav", mp3, out() / "b.wav", AudioFormat::wav, "audio_conversion_source_unsupported"},
      {"converter output that is no mp4", wav, out() / "b.mp4", AudioFormat::mp4, "audio_invalid"},
      {"unknown artifact", "art-none", out() / "b.wav", AudioFormat::wav, "validation_failed:artifact"},
  };
  for (const auto& c : cases) {
    auto r = run(c.artifact, c.target, ExportMode::new_target, c.format);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(describe(r.error()), c.error) << c.name;
  }
  fake_.failure = audio_error(kCodeAudioConversionFailed, kMessageAudioConversionFailed);
  EXPECT_EQ(describe(run(wav, out() / "c.mp4", ExportMode::new_target, AudioFormat::mp4).error()),
            "audio_conversion_failed");
  // Every failure removed its temporary file.
  EXPECT_EQ(files_in(out()), (std::set<std::string>{"a.ogg", "a.webm", "a.mp4"}));
}

TEST_F(AudioExportTest, TargetChecks) {
  std::string wav = wav_artifact();
  struct Case {
    const char* name;
    std::filesystem::path target;
    AudioFormat format;
    std::string result;
  };
  std::vector<Case> cases = {
      {"upper-case extension", out() / "Take.WEBM", AudioFormat::webm, "ok"},
      {"extension of another format", out() / "Take.mp3", AudioFormat::wav, "validation_failed:export_path"},
      {"no extension", out() / "Take", AudioFormat::wav, "validation_failed:export_path"},
      {"relative", "out/Take.wav", AudioFormat::wav, "validation_failed:export_path"},
      {"missing folder", out() / "none" / "Take.wav", AudioFormat::wav, "validation_failed:export_path"},
      {"parent is a file", out() / "Take.WEBM" / "x.wav", AudioFormat::wav, "validation_failed:export_path"},
  };
  for (const auto& c : cases) {
    auto r = run(wav, c.target, ExportMode::new_target, c.format);
    EXPECT_EQ(r ? std::string("ok") : describe(r.error()), c.result) << c.name;
  }
  // A folder at the target, in every mode: never renamed aside, never replaced.
  std::filesystem::create_directories(out() / "Folder.wav");
  testing::write_bytes(out() / "Folder.wav" / "mine.bin", Bytes{1, 2});
  for (ExportMode mode : {ExportMode::new_target, ExportMode::replace, ExportMode::keep_both}) {
    auto r = run(wav, out() / "Folder.wav", mode, AudioFormat::wav);
    EXPECT_EQ(r ? std::string("ok") : describe(r.error()), "validation_failed:export_path");
  }
  EXPECT_EQ(testing::read_bytes(out() / "Folder.wav" / "mine.bin"), (Bytes{1, 2}));

  // A project deleted after the job: the artifact is still found but cannot be exported.
  exec("UPDATE jobs SET project_id = NULL WHERE id = 'job-take.wav';");
  EXPECT_EQ(describe(run(wav, out() / "z.wav", ExportMode::new_target, AudioFormat::wav).error()),
            "validation_failed:artifact");
}

TEST_F(AudioExportTest, ModesOnExistingTargets) {
  std::string wav = wav_artifact();
  const Bytes old_bytes = {1, 2, 3};
  testing::write_bytes(out() / "Take.wav", old_bytes);

  auto conflict = run(wav, out() / "Take.wav", ExportMode::new_target, AudioFormat::wav);
  EXPECT_EQ(describe(conflict.error()), "export_conflict");
  EXPECT_STREQ(conflict.error().message_key, "tts.exportConflict");
  EXPECT_EQ(testing::read_bytes(out() / "Take.wav"), old_bytes);

  testing::write_bytes(out() / "Take (2).wav", old_bytes);
  testing::write_bytes(out() / "Take (3).wav", old_bytes);
  auto both = run(wav, out() / "Take.wav", ExportMode::keep_both, AudioFormat::wav);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->file_name, "Take (4).wav");
  auto fresh = run(wav, out() / "New.wav", ExportMode::keep_both, AudioFormat::wav);
  EXPECT_EQ(fresh->file_name, "New.wav");
  testing::write_bytes(out() / "Upper.WAV", old_bytes);
  auto upper = run(wav, out() / "Upper.WAV", ExportMode::keep_both, AudioFormat::wav);
  EXPECT_EQ(upper->file_name, "Upper (2).WAV");

  auto replaced = run(wav, out() / "Take.wav", ExportMode::replace, AudioFormat::wav);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(testing::read_bytes(out() / "Take.wav"), testing::read_bytes(root() / "projects/p1/generated/take.wav"));
  EXPECT_EQ(files_in(out()), (std::set<std::string>{"Take.wav", "Take (2).wav", "Take (3).wav", "Take (4).wav",
                                                    "New.wav", "Upper.WAV", "Upper (2).WAV"}));
}

TEST_F(AudioExportTest, NeverOverwritesItsOwnSource) {
  std::string wav = wav_artifact();
  const auto source = root() / "projects/p1/generated/take.wav";
  const Bytes before = testing::read_bytes(source);
  std::filesystem::create_symlink(source, out() / "link.wav");
  for (const auto& target : {source, out() / "link.wav", root() / "projects/p1/generated/../generated/take.wav"}) {
    for (ExportMode mode : {ExportMode::replace, ExportMode::new_target}) {
      auto r = run(wav, target, mode, AudioFormat::wav);
      ASSERT_FALSE(r) << target;
      if (mode == ExportMode::replace) {
        EXPECT_EQ(describe(r.error()), "validation_failed:export_path") << target;
      }
    }
  }
  EXPECT_EQ(testing::read_bytes(source), before);
}

TEST(ReplaceExportTarget, PlacementCases) {
  testing::TempFolder dir;
  const Bytes old_bytes = {7, 7, 7};
  const Bytes new_bytes = {9, 9};
  auto tmp = dir.path() / ".taliven-x.tmp.wav";
  auto final_path = dir.path() / "Take.wav";

  // A file that appeared at the name after the existence check is a conflict, never overwritten.
  for (ExportMode mode : {ExportMode::new_target, ExportMode::keep_both}) {
    testing::write_bytes(tmp, new_bytes);
    testing::write_bytes(final_path, old_bytes);
    auto r = replace_export_target(tmp, final_path, mode);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, "export_conflict");
    EXPECT_EQ(testing::read_bytes(final_path), old_bytes);
    EXPECT_EQ(testing::read_bytes(tmp), new_bytes);
  }
  // The same through a dangling link standing at the name.
  std::filesystem::remove(final_path);
  std::filesystem::create_symlink(dir.path() / "nowhere.wav", final_path);
  EXPECT_STREQ(replace_export_target(tmp, final_path, ExportMode::new_target).error().code, "export_conflict");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere.wav"));
  std::filesystem::remove(final_path);

  ASSERT_TRUE(replace_export_target(tmp, final_path, ExportMode::new_target));
  EXPECT_EQ(testing::read_bytes(final_path), new_bytes);
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A replace whose final move fails puts the previous target back and leaves no temporary file.
  testing::write_bytes(final_path, old_bytes);
  auto failed = replace_export_target(dir.path() / ".taliven-gone.tmp.wav", final_path, ExportMode::replace);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().code, "export_replace_failed");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(testing::read_bytes(final_path), old_bytes);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Take.wav"}));

  testing::write_bytes(tmp, new_bytes);
  ASSERT_TRUE(replace_export_target(tmp, final_path, ExportMode::replace));
  EXPECT_EQ(testing::read_bytes(final_path), new_bytes);
}

TEST(CopyFileSynced, RefusesAnExistingTarget) {
  testing::TempFolder dir;
  auto src = testing::write_bytes(dir.path() / "a.wav", {1, 2, 3, 4});
  auto dst = dir.path() / "b.wav";
  ASSERT_TRUE(copy_file_synced(src, dst));
  EXPECT_EQ(testing::read_bytes(dst), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(copy_file_synced(src, dst).error(), filesystem_error());
  EXPECT_EQ(copy_file_synced(dir.path() / "none.wav", dir.path() / "c.wav").error(), filesystem_error());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.wav"));
}

TEST(PendingAudioExports, ServeOnceUntilTheirExpiry) {
  testing::TempFolder dir;
  AppState state(dir.path(), nullptr);
  const std::int64_t registered = 1'700'000'000'000;
  auto entry = [&] {
    return PendingAudioExport{"art-1", "/tmp/x.wav", registered + kPendingExportLifetimeMs, AudioFormat::webm};
  };
  auto token = register_pending_audio_export(state, entry());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u);
  auto taken = take_pending_audio_export(state, *token, registered + 600000);
  ASSERT_TRUE(taken) << "accepted at its expiry millisecond";
  EXPECT_EQ(taken->artifact_id, "art-1");
  EXPECT_EQ(taken->target_format, AudioFormat::webm);
  EXPECT_EQ(take_pending_audio_export(state, *token, registered + 1).error(), validation_error("export_conflict"));

  auto late = register_pending_audio_export(state, entry());
  EXPECT_EQ(take_pending_audio_export(state, *late, registered + 600001).error(), validation_error("export_conflict"));
  EXPECT_EQ(take_pending_audio_export(state, *late, registered).error(), validation_error("export_conflict"))
      << "an expired entry is gone once presented";
  EXPECT_EQ(take_pending_audio_export(state, "never-registered", registered).error(),
            validation_error("export_conflict"));

  state.pending_audio_exports.lock(kCodeExportLockFailed)->poison();
  EXPECT_STREQ(register_pending_audio_export(state, entry()).error().code, "export_lock_failed");
  EXPECT_STREQ(take_pending_audio_export(state, *token, registered).error().code, "export_lock_failed");
}

}  // namespace
}  // namespace taliven
