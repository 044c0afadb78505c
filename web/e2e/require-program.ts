// The end-to-end run needs the program: without the harness or the release program every serve-mode suite
// would skip and the run would pass having tested nothing. Only an explicit TALIVEN_E2E_WITHOUT_PROGRAM=1
// runs the page-only suites alone.
import { programPath, releaseProgramPath } from "./support";

export default function requireProgram() {
  if (process.env.TALIVEN_E2E_WITHOUT_PROGRAM === "1") return;
  const missing = [
    programPath() ? null : "the serve harness (build/apps/desktop/taliven_serve_harness, or TALIVEN_BINARY)",
    releaseProgramPath() ? null : "the release program (build/apps/desktop/taliven, or TALIVEN_RELEASE_BINARY)",
  ].filter((name): name is string => name !== null);
  if (missing.length > 0) {
    throw new Error(`end-to-end tests need ${missing.join(" and ")}: build them first (./scripts/build.sh), or set TALIVEN_E2E_WITHOUT_PROGRAM=1 to run only the page-only suites`);
  }
}
