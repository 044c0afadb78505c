// End-to-end tests: headless Debian Chromium driven by playwright-core against the built page
// (sample mode) and against the real program in serve mode.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,  // a combination of the queue bench waits for real espeak-ng jobs; on two busy cores that outruns 30 s
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
