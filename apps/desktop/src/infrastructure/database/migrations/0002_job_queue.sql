CREATE TABLE IF NOT EXISTS job_inputs (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  payload_version INTEGER NOT NULL DEFAULT 1 CHECK (payload_version = 1),
  payload_json TEXT NOT NULL CHECK (length(payload_json) BETWEEN 2 AND 4500000),
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS job_queue_order (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_job_queue_order_position ON job_queue_order(position, updated_at);

CREATE TABLE IF NOT EXISTS hidden_jobs (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  hidden_at INTEGER NOT NULL
);

INSERT OR IGNORE INTO job_queue_order(job_id, position, updated_at)
SELECT id, rowid, updated_at FROM jobs;
