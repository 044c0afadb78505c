// End-to-end tests: headless Debian Chromium driven by playwright-core against the built page
// (sample mode) and against the real program in serve mode.
import { defineConfig } from "vitest/config";
import { ANSWER_TIMEOUT_MS } from "./e2e/patience.ts";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/require-program.ts"],
    environment: "node",
    // the waits only end a hung test: a slow or busy machine takes what it takes (a bench over every
    // combination runs real espeak-ng jobs and the program's start-ups)
    testTimeout: 900_000,
    hookTimeout: 300_000,
    fileParallelism: false,
    // the page answers within a frame when idle and in minutes on two busy cores: a poll waits for the state,
    // and its deadline only ends a hung check
    expect: { poll: { timeout: ANSWER_TIMEOUT_MS, interval: 100 } },
  },
});
