// The update check and the links of the about view against the real program, a loopback fake of the update
// service (HTTPS through a test CA) and a desktop of the test's own: the only handler of https links is a
// .desktop file whose command writes its argument to a file, so no browser is ever started.
//
// "Check now" spins, then shows "available" with notes, published date and the download button, which opens
// the normalised download address; then "up_to_date"; with the service gone the network description, and
// the download button of an earlier "available" stays; the three help links open theirs; without a handler
// the failure line shows.

import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { makeTestCa, startHttpsFake, type HttpsFake } from "./fakes";

if (!benchBinary) console.warn("Skipping the update tests: no program to run (see e2e/support.ts).");

const SERVICE = "updates.taliven.app";
const NOTES = "Imports of long recordings are faster.";
const PUBLISHED = "2026-12-01T10:00:00Z";

/** The service's answer: available (with a download address to be normalised) or not. */
const serviceAnswer = (available: boolean) =>
  JSON.stringify({
    ok: true,
    available,
    currentVersion: "1.0.0",
    downloadUrl: "https://UPDATES.taliven.app/a/../download",
    message: "",
    ...(available ? { latestVersion: "1.1.0", notes: NOTES, publishedAt: PUBLISHED } : {}),
  });

describe.skipIf(!benchBinary)("update check and links", () => {
  let bench: Bench;
  let service: HttpsFake;
  let available = true;
  let opened: string;
  let handler: string;

  beforeAll(async () => {
    const folder = mkdtempSync(join(tmpdir(), "taliven-update-"));
    const ca = makeTestCa(folder, [SERVICE]);
    service = await startHttpsFake(ca, (_request, response) => {
      response.writeHead(200, { "Content-Type": "application/json" }).end(serviceAnswer(available));
    });
    // the desktop: its only application data and configuration are these
    const share = join(folder, "share");
    const config = join(folder, "config");
    mkdirSync(join(share, "applications"), { recursive: true });
    mkdirSync(config, { recursive: true });
    opened = join(folder, "opened.txt");
    handler = join(folder, "open-link.sh");
    writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(handler, 0o755);
    writeFileSync(
      join(share, "applications", "taliven-test-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${handler} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`,
    );
    writeFileSync(join(config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=taliven-test-browser.desktop\n");
    bench = await openBench({
      args: ["--provider-ca", ca.caFile, "--provider-timeout-ms", "60000", "--provider-connect-to", service.connectTo(SERVICE)],
      env: { XDG_DATA_DIRS: share, XDG_CONFIG_HOME: config },
    });
  });

  afterAll(async () => {
    await bench?.close();
    await service?.close();
  });

  const openedLinks = () => (existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n") : []);

  it("checks, opens the download page and the help links, and keeps the download after a failed check", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await navButton(bench, "nav.about").click();
    const check = page.getByRole("button", { name: new RegExp(`^(${t("update.checkNow")}|${t("update.checking")})$`) });
    const result = page.locator(".update-result");
    const download = result.getByRole("button", { name: t("update.openDownload") });
    const failure = page.locator(".update-action-error");
    const checkNow = () => bench.answerOf("check_for_updates", () => check.click());

    // the spinner while the check runs (seen with the request held), then "available" with notes, date and
    // the download button
    let whileChecking: [number, string | null] = [0, null];
    await page.route("**/ipc/check_for_updates", async (route) => {
      const spinner = page.locator(".update-panel .is-spinning");
      await spinner.waitFor().catch(() => undefined);
      whileChecking = [await spinner.count(), await check.textContent()];
      await route.continue();
    }, { times: 1 });
    const held = checkNow();
    expect((await held).status()).toBe(200);
    expect(whileChecking).toEqual([1, t("update.checking")]);
    await expect.poll(() => result.locator("strong").textContent()).toBe(t("update.available"));
    expect(await result.locator("p").textContent()).toBe(t("update.availableDescription", { version: "1.1.0" }));
    expect(await page.locator(".update-notes p").first().textContent()).toBe(NOTES);
    expect(await page.locator(".update-notes .inline-notice").textContent()).toBe(
      t("update.published", { date: new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(Date.parse(PUBLISHED)) }),
    );
    expect(await page.locator(".update-summary dd").nth(1).textContent()).toBe("v1.1.0");
    await bench.look("about-available");
    await bench.answerOf("open_update_download", () => download.click());
    await expect.poll(openedLinks).toEqual([`https://${SERVICE}/download`]);

    // up to date
    available = false;
    await checkNow();
    await expect.poll(() => result.locator("strong").textContent()).toBe(t("update.upToDate"));
    expect(await download.count()).toBe(0);

    // available again, then the service is gone: the network description, and the download stays
    available = true;
    await checkNow();
    await download.waitFor();
    await service.close();
    await checkNow();
    await expect.poll(() => result.locator("strong").textContent()).toBe(t("update.checkFailed"));
    expect(await result.locator("p").textContent()).toBe(t("update.networkFailedDescription"));
    expect(await download.count()).toBe(1);
    expect(await failure.count()).toBe(0);

    // the help links open theirs
    for (const key of ["help.whatsapp", "help.userGuide", "help.feedback"]) {
      await bench.answerOf("open_about_link", () => page.locator(".help-actions").getByRole("button", { name: t(key), exact: true }).click());
    }
    await expect.poll(() => openedLinks().slice(1)).toEqual(["https://wa.me/15555550100", `https://${SERVICE}/docs`, `https://${SERVICE}/contact`]);

    // without a handler the failure line
    rmSync(handler);
    const refused = await bench.answerOf("open_about_link", () => page.locator(".help-actions").getByRole("button", { name: t("help.userGuide"), exact: true }).click());
    expect(refused.status()).toBe(400);
    await expect.poll(() => failure.textContent()).toBe(t("update.actionFailed"));
    expect(openedLinks()).toHaveLength(4);
    expect(bench.problems).toEqual([]);
  });
});
