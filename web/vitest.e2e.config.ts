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
    // the page answers an event or a command within a frame when idle, but on two busy cores it can take
    // seconds: the 1 s default of expect.poll failed checks whose state was only late
    expect: { poll: { timeout: 15_000, interval: 100 } },
  },
});
