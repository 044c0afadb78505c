ALTER TABLE stt_sessions ADD COLUMN requested_speaker_count INTEGER NOT NULL DEFAULT 1 CHECK (requested_speaker_count BETWEEN 1 AND 10);
ALTER TABLE stt_sessions ADD COLUMN detected_speaker_count INTEGER NOT NULL DEFAULT 0 CHECK (detected_speaker_count BETWEEN 0 AND 10);
ALTER TABLE stt_sessions ADD COLUMN diarization_state TEXT NOT NULL DEFAULT 'disabled' CHECK (diarization_state IN ('disabled', 'pending', 'running', 'completed', 'failed'));
ALTER TABLE stt_sessions ADD COLUMN diarization_error_code TEXT;

CREATE TABLE IF NOT EXISTS stt_speakers (
  session_id TEXT NOT NULL REFERENCES stt_sessions(id) ON DELETE CASCADE,
  speaker_index INTEGER NOT NULL CHECK (speaker_index BETWEEN 1 AND 10),
  display_name TEXT NOT NULL CHECK (length(display_name) BETWEEN 1 AND 100),
  color_index INTEGER NOT NULL CHECK (color_index BETWEEN 1 AND 10),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, speaker_index)
);
