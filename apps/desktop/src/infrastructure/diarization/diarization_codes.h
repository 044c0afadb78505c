// The failure codes and message keys of speaker diarization, shared by the host, the import and the live task.
#pragma once

namespace taliven {

inline constexpr const char* kCodeDiarizationModelMissing = "diarization_model_missing";
inline constexpr const char* kCodeDiarizationModelInvalid = "diarization_model_invalid";
inline constexpr const char* kCodeDiarizationAudioInvalid = "diarization_audio_invalid";
inline constexpr const char* kCodeDiarizationAudioEmpty = "diarization_audio_empty";
inline constexpr const char* kCodeDiarizationAudioTooLong = "diarization_audio_too_long";
inline constexpr const char* kCodeDiarizationFailed = "diarization_failed";
inline constexpr const char* kCodeDiarizationNoSpeech = "diarization_no_speech";
inline constexpr const char* kMessageDiarizationFailed = "stt.diarizationFailed";
inline constexpr const char* kMessageDiarizationModelMissing = "stt.diarizationModelMissing";
inline constexpr const char* kMessageDiarizationNoSpeech = "stt.diarizationNoSpeech";

}  // namespace taliven
