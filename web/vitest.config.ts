// Unit tests of the page: pure functions in node, components in jsdom (chosen per file).
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // a loaded machine (several builds at once) can take seconds over the first render of a view
  test: { include: ["src/**/*.test.{ts,tsx}"], environment: "node", testTimeout: 20_000 },
});
