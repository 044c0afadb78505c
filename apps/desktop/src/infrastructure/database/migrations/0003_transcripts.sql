ALTER TABLE stt_sessions ADD COLUMN engine_id TEXT;
ALTER TABLE stt_sessions ADD COLUMN input_device_id TEXT;
ALTER TABLE stt_sessions ADD COLUMN elapsed_ms INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_ms >= 0);
ALTER TABLE stt_sessions ADD COLUMN started_at INTEGER;
ALTER TABLE stt_sessions ADD COLUMN ended_at INTEGER;
ALTER TABLE stt_sessions ADD COLUMN last_error_code TEXT;
ALTER TABLE stt_sessions ADD COLUMN media_asset_id TEXT REFERENCES media_assets(id) ON DELETE SET NULL;

ALTER TABLE transcript_segments ADD COLUMN deleted_at INTEGER;

CREATE INDEX IF NOT EXISTS idx_stt_sessions_project_updated ON stt_sessions(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_segments_session_time ON transcript_segments(session_id, start_ms, end_ms);

CREATE TABLE IF NOT EXISTS transcript_revisions (
  id TEXT PRIMARY KEY,
  segment_id TEXT NOT NULL REFERENCES transcript_segments(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  edited_text TEXT NOT NULL,
  speaker_label TEXT,
  uncertain INTEGER NOT NULL CHECK (uncertain IN (0, 1)),
  created_at INTEGER NOT NULL,
  UNIQUE (segment_id, revision)
);

CREATE TABLE IF NOT EXISTS stt_session_notes (
  session_id TEXT PRIMARY KEY REFERENCES stt_sessions(id) ON DELETE CASCADE,
  notes TEXT NOT NULL CHECK (length(notes) <= 10000),
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS stt_bookmarks (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES stt_sessions(id) ON DELETE CASCADE,
  position_ms INTEGER NOT NULL CHECK (position_ms >= 0),
  label TEXT NOT NULL CHECK (length(label) BETWEEN 1 AND 200),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stt_bookmarks_session_position ON stt_bookmarks(session_id, position_ms);
