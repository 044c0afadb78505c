// The provider connections of the providers view against the real program, the real Secret Service and a
// loopback fake of every provider host (HTTPS through a test CA). Runs under
// tools/secret-service/run-with-secret-service.sh (npm run test:vault); skipped elsewhere.
//
// Azure connects with key and region (rail dot and details change, hint and last-tested date shown), tests
// again and disconnects; a refused key shows the translated error, empties the key and keeps the region; the
// submit waits for the acknowledgement; a copied link is on the clipboard.

import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { providerGuideCatalog } from "../src/views/providers/catalog";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { makeTestCa, startHttpsFake, type HttpsFake } from "./fakes";

const withSecretService = !!process.env.TALIVEN_TEST_SECRET_SERVICE;
if (benchBinary && !withSecretService) console.warn("Skipping the provider connection tests: run them with npm run test:vault.");

const PROVIDER_HOSTS = ["eastus.tts.speech.microsoft.com", "westeurope.tts.speech.microsoft.com"];
/** The voice list Azure's probe reads; an empty list is a good answer. */
const VOICES = "[]";

describe.skipIf(!benchBinary || !withSecretService)("provider connections", () => {
  let bench: Bench;
  let fake: HttpsFake;
  let refuse = false;

  beforeAll(async () => {
    const folder = mkdtempSync(join(tmpdir(), "taliven-providers-"));
    const ca = makeTestCa(folder, PROVIDER_HOSTS);
    fake = await startHttpsFake(ca, (_request, response) => {
      if (refuse) response.writeHead(401).end();
      else response.writeHead(200, { "Content-Type": "application/json" }).end(VOICES);
    });
    bench = await openBench({
      args: ["--provider-ca", ca.caFile, "--provider-timeout-ms", "60000", ...PROVIDER_HOSTS.flatMap((host) => ["--provider-connect-to", fake.connectTo(host)])],
    });
    await bench.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bench.program.origin });
  });

  afterAll(async () => {
    await bench?.close();
    await fake?.close();
  });

  it("connects Azure, tests it again, disconnects, and refuses a wrong key keeping the region", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await navButton(bench, "nav.providers").click();
    const rail = page.getByRole("navigation", { name: t("providers.chooseProvider") });
    const azure = rail.getByRole("button", { name: new RegExp(t("providers.azure")) });
    const form = page.locator(".provider-form");
    const key = form.getByLabel(t("providers.credential"), { exact: true });
    const region = form.getByLabel(t("providers.region"), { exact: true });
    const submit = form.getByRole("button", { name: t("providers.storeTest") });
    const details = page.locator(".provider-connection-details dd");
    const notice = page.locator(".provider-connection-details .inline-notice[role=status]");

    // the submit waits for the acknowledgement
    await key.fill("azure-key-1");
    await region.fill("eastus");
    expect(await submit.isDisabled()).toBe(true);
    await form.getByRole("checkbox").check();
    const connected = await bench.answerOf("connect_provider", () => submit.click());
    expect(connected.status()).toBe(200);
    await expect.poll(() => azure.locator(".provider-connection-state").textContent()).toBe(t("common.connected"));
    expect(await azure.locator(".provider-dot.is-connected").count()).toBe(1);
    expect(await details.allTextContents()).toEqual([t("common.connected"), "••••", expect.not.stringMatching(/^—$/)]);
    expect(fake.requests).toEqual(["GET eastus.tts.speech.microsoft.com/cognitiveservices/voices/list"]);
    expect(await key.inputValue()).toBe("");
    await bench.look("providers-connected");

    await bench.answerOf("test_provider", () => page.getByRole("button", { name: t("providers.testAgain"), exact: true }).click());
    await expect.poll(() => notice.textContent()).toBe(t("providers.testSucceeded"));
    expect(fake.requests).toHaveLength(2);

    await bench.answerOf("disconnect_provider", () => page.getByRole("button", { name: t("providers.disconnect"), exact: true }).click());
    await expect.poll(() => azure.locator(".provider-connection-state").textContent()).toBe(t("common.disconnected"));
    expect((await details.allTextContents()).slice(0, 2)).toEqual([t("common.disconnected"), "—"]);

    // a refused key: the translated error, the key emptied, region and acknowledgement kept
    refuse = true;
    await key.fill("wrong-key");
    await region.fill("westeurope");
    await form.getByRole("checkbox").check();
    const refused = await bench.answerOf("connect_provider", () => submit.click());
    expect(refused.status()).toBe(400);
    const failure = (await refused.json()) as { messageKey: string };
    await expect.poll(() => notice.textContent()).toBe(t(failure.messageKey));
    expect(t(failure.messageKey)).toBe(t("error.providerAuthentication"));
    expect(await key.inputValue()).toBe("");
    expect(await region.inputValue()).toBe("westeurope");
    expect(await form.getByRole("checkbox").isChecked()).toBe(true);
    expect(await azure.locator(".provider-connection-state").textContent()).toBe(t("common.disconnected"));

    // the setup link on the clipboard
    await page.getByRole("button", { name: t("providers.copySetupLink") }).click();
    await page.getByRole("button", { name: t("providers.linkCopied") }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(providerGuideCatalog.azure.setupLink);
    expect(bench.problems).toEqual([]);
  });
});
