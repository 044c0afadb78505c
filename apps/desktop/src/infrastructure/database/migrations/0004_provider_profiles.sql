ALTER TABLE engine_profiles ADD COLUMN endpoint TEXT;
ALTER TABLE engine_profiles ADD COLUMN routing_project TEXT;
ALTER TABLE engine_profiles ADD COLUMN routing_organization TEXT;
ALTER TABLE engine_profiles ADD COLUMN acknowledged_at INTEGER;

CREATE TABLE IF NOT EXISTS provider_voice_cache (
  provider_id TEXT PRIMARY KEY REFERENCES engine_profiles(id) ON DELETE CASCADE,
  voices_json TEXT NOT NULL CHECK (length(voices_json) BETWEEN 2 AND 2000000),
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_provider_voice_cache_expiry ON provider_voice_cache(expires_at);
