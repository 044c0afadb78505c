// Shared pieces of the end-to-end tests: headless Debian Chromium through playwright-core, a static server
// for the built page (with the window's content security policy), the real program in serve mode, and
// the folder the screenshots go to.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { ANSWER_TIMEOUT_MS } from "./patience";

export { ANSWER_TIMEOUT_MS };

export const webRoot = resolve(__dirname, "..");
export const screenshotDir = join(webRoot, "test-output", "screenshots");

/** Debian's Chromium; the tests never let a tool fetch a browser of its own. */
const CHROMIUM = process.env.TALIVEN_CHROMIUM ?? "/usr/bin/chromium";
/** Flags that keep Chromium off the closed network and quiet at start. */
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "taliven-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 900 },
  });
  // every click, wait and navigation of the suites waits as long as the core may take, not the driver's 30 s
  context.setDefaultTimeout(ANSWER_TIMEOUT_MS);
  context.setDefaultNavigationTimeout(ANSWER_TIMEOUT_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The window's content security policy, so the tests catch what the window would refuse. */
const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: asset:",
  "style-src 'self' 'unsafe-inline'",
  "script-src 'self'",
  "connect-src 'self'",
  "media-src 'self' blob: asset:",
  "font-src 'self'",
  "object-src 'none'",
  "frame-src 'none'",
  "base-uri 'self'",
  "form-action 'self'",
].join("; ");

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

/** The file of dist/ a page path names ("/" is index.html), or null when it lies outside dist/ or is missing. */
function distFile(pathname: string): string | null {
  const dist = join(webRoot, "dist");
  const file = normalize(join(dist, pathname === "/" ? "index.html" : pathname));
  return file.startsWith(dist) && existsSync(file) ? file : null;
}

const contentTypeOf = (file: string) => CONTENT_TYPES[extname(file)] ?? "application/octet-stream";

/** Serves the built page from dist/ on a free loopback port. */
export async function serveDist(): Promise<{ origin: string; close(): Promise<void> }> {
  if (!distFile("/")) throw new Error("dist/index.html is missing: run `npm run build` first.");
  const server: Server = createServer((request, response) => {
    const file = distFile(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": contentTypeOf(file),
      "Content-Security-Policy": CONTENT_SECURITY_POLICY,
    });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

/**
 * Where the program is: TALIVEN_BINARY, else the test harness in the build folder beside web/ (the program's
 * serve mode with the test seams as options).
 */
export function programPath(): string | null {
  const candidates = [process.env.TALIVEN_BINARY, resolve(webRoot, "../build/apps/desktop/taliven_serve_harness")];
  return candidates.find((path): path is string => !!path && existsSync(path)) ?? null;
}

/** The release program beside the harness (TALIVEN_RELEASE_BINARY names another), or null when not built. */
export function releaseProgramPath(): string | null {
  const candidates = [process.env.TALIVEN_RELEASE_BINARY, resolve(webRoot, "../build/apps/desktop/taliven")];
  return candidates.find((path): path is string => !!path && existsSync(path)) ?? null;
}

/** The line serve mode prints once it listens. */
const SERVING_LINE = /Taliven is serving at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/;
/** How long the program may take to start serving. */
const START_TIMEOUT_MS = 120_000;


export interface ServedProgram {
  url: string;
  origin: string;
  dataHome: string;
  /** Ends the program; the data folder goes too unless `keepData`. */
  stop(keepData?: boolean): Promise<void>;
}

/**
 * Starts the program in serve mode on a free port; `extraArgs` follow the port, `env` adds to the environment.
 * The data folder is fresh unless `dataHome` names one that an earlier start left (then `stop` keeps it only
 * when asked).
 */
export async function startProgram(
  binary: string,
  extraArgs: string[] = [],
  reuse?: string,
  env: Record<string, string> = {},
): Promise<ServedProgram> {
  const dataHome = reuse ?? mkdtempSync(join(tmpdir(), "taliven-data-"));
  const child: ChildProcess = spawn(binary, ["--serve", "--port", "0", ...extraArgs], {
    env: { ...process.env, ...env, XDG_DATA_HOME: dataHome },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const url = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`serve mode did not start; it printed: ${output}`)), START_TIMEOUT_MS);
    const read = (chunk: Buffer) => {
      output += chunk.toString();
      const match = SERVING_LINE.exec(output);
      if (match) {
        clearTimeout(timer);
        done(match[1]);
      }
    };
    child.stdout?.on("data", read);
    child.stderr?.on("data", read);
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the program ended with ${code}; it printed: ${output}`));
    });
  });
  return {
    url,
    origin: new URL(url).origin,
    dataHome,
    async stop(keepData = false) {
      if (child.exitCode === null) {
        const ended = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
        await ended;
        clearTimeout(timer);
      }
      if (!keepData) rmSync(dataHome, { recursive: true, force: true });
    },
  };
}

/**
 * Collects what goes wrong in the page into `problems`: uncaught errors, and with `consoleErrors` the console's
 * errors too, but for those whose text `ignore` matches.
 */
export function recordProblems(page: Page, problems: string[], { consoleErrors = false, ignore }: { consoleErrors?: boolean; ignore?: RegExp } = {}) {
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  if (!consoleErrors) return;
  page.on("console", (message) => {
    if (message.type() === "error" && !ignore?.test(message.text())) problems.push(`console: ${message.text()}`);
  });
}

/** The widths at which the layout changes, and one above them all. */
export const BREAKPOINT_WIDTHS = [1521, 1520, 1250, 1100, 761, 760, 700];

/** Takes one screenshot per breakpoint width, in the given theme, into the git-ignored output folder. */
export async function screenshotBreakpoints(page: Page, prefix: string, theme: "light" | "dark"): Promise<string[]> {
  mkdirSync(screenshotDir, { recursive: true });
  const written: string[] = [];
  for (const width of BREAKPOINT_WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    const file = join(screenshotDir, `${prefix}-${theme}-${width}.png`);
    await page.screenshot({ path: file });
    written.push(file);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  return written;
}

/** The nine views in sidebar order with their English labels. */
export const VIEW_LABELS = [
  "Dashboard",
  "Text to Speech",
  "Speech to Text",
  "Projects",
  "Queue",
  "Pronunciation",
  "Providers",
  "Settings",
  "About",
];

/** What a program built without the page serves in its place. */
const PAGE_PLACEHOLDER = "not built into this program";

/**
 * Serves the page just built in dist/ under the program's origin and with the program's content security
 * policy: the copy the program embedded at its own build time may be older than the page under test. With
 * `embedded`, the program's own page is kept and dist/ stands in only for the placeholder of a program built
 * without it. Commands, events, the shell's routes and the asset route always reach the real program.
 */
export async function routePageFiles(context: BrowserContext, origin: string, { embedded = false } = {}): Promise<void> {
  await context.route(
    (url) =>
      url.origin === origin &&
      !url.pathname.startsWith("/ipc/") &&
      !url.pathname.startsWith("/shell/") &&
      url.pathname !== "/events" &&
      url.pathname !== "/asset",
    async (route) => {
      const real = await route.fetch();
      if (embedded && real.ok() && !(await real.text()).includes(PAGE_PLACEHOLDER)) return route.fulfill({ response: real });
      const file = distFile(new URL(route.request().url()).pathname);
      if (!file) return route.fulfill({ status: 404 });
      return route.fulfill({
        status: 200,
        headers: {
          "Content-Type": contentTypeOf(file),
          "Content-Security-Policy": real.headers()["content-security-policy"] ?? "default-src 'self'",
        },
        body: readFileSync(file),
      });
    },
  );
}

/** The session token in the address serve mode prints. */
export const tokenOf = (program: ServedProgram) => new URL(program.url).searchParams.get("token")!;

/** Lets the browser reach a served program: its token cookie, and the page's files as `routePageFiles` serves them. */
export async function reachProgram(context: BrowserContext, program: ServedProgram, options: { embedded?: boolean } = {}) {
  await context.addCookies([
    { name: "taliven_token", value: tokenOf(program), url: program.origin, httpOnly: true, sameSite: "Strict" },
  ]);
  await routePageFiles(context, program.origin, options);
}
