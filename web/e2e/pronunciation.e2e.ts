// The pronunciation dictionary against the real program in every combination of the bench: a global and a
// project rule added, one edited, the one open in the form deleted; one language option for a rule "en-us"
// and the voices' "en-US"; a rule the database refuses (a trigger put in before start) shows the core's
// message while the form keeps its text. Then, once: a rule "TLV" spoken as "Taliven" makes a job of "TLV"
// as long as a job of "Taliven" (within espeak-ng's few samples of spread), with real espeak-ng.

import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, nativeSynthesis, navButton, openBench, sqlText, untilIdle, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the pronunciation tests: no program to run (see e2e/support.ts).");

interface Rule {
  id: string;
  source: string;
  replacement: string;
  scope: string;
  projectId: string | null;
  locale: string | null;
}

const PROJECT = "Dictionary project";
const REFUSED = "Refused word";

/** The number of 16-bit mono samples of a WAV file, from its "data" chunk. */
function wavSamples(path: string): number {
  const bytes = readFileSync(path);
  for (let offset = 12; offset + 8 <= bytes.length; ) {
    const id = bytes.toString("ascii", offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    if (id === "data") return size / 2;
    offset += 8 + size + (size % 2);
  }
  throw new Error(`no data chunk in ${path}`);
}

describe.skipIf(!benchBinary)("pronunciation", () => {
  let bench: Bench;

  beforeAll(async () => {
    bench = await openBench({
      async prepare(prep) {
        await prep.invoke("create_project", { request: { projectType: "tts_document", title: PROJECT, locale: "en-US" } });
        await prep.invoke("add_pronunciation", {
          request: { source: "colour", replacement: "color", scope: "global", projectId: null, locale: "en-us", engineId: null, caseSensitive: false },
        });
      },
      sql: () =>
        `CREATE TRIGGER refuse_rule BEFORE INSERT ON pronunciations WHEN new.source = ${sqlText(REFUSED)} ` +
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  const rules = async () => (await bench.invoke<{ pronunciations: Rule[] }>("bootstrap_app")).pronunciations;

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    const voices = bench.page.waitForResponse((response) => new URL(response.url()).pathname === "/ipc/list_voices");
    await navButton(bench, "nav.pronunciation").click();
    await voices;
    const form = page.locator(".pronunciation-form");
    // a label around a select also holds the option texts, so the fields are found by role and name
    const field = (key: string) =>
      form.getByRole(key === "pronunciation.source" || key === "pronunciation.replacement" ? "textbox" : "combobox", { name: t(key), exact: true });
    const submit = form.locator("button[type=submit]");
    const alert = page.locator(".standard-page > .error-copy[role=alert]");
    const rows = page.locator(".table-panel .data-row");
    const rowOf = (source: string) => rows.filter({ has: page.getByText(source, { exact: true }) });

    // one option per language, whatever the case it was written in
    const localeSelect = field("pronunciation.locale");
    await expect.poll(() => localeSelect.locator("option").count()).toBeGreaterThan(3);
    const codes = await localeSelect.locator("option").evaluateAll((options) => (options as HTMLOptionElement[]).map((option) => option.value));
    expect(codes.filter((code) => code === "en-US")).toEqual(["en-US"]);
    expect(codes).not.toContain("en-us");
    expect(codes[0]).toBe("");

    // a global rule, then a project rule
    const global = `Global ${combination.name}`;
    await field("pronunciation.source").fill(global);
    await field("pronunciation.replacement").fill("spoken globally");
    await localeSelect.selectOption("en-US");
    const added = await bench.answerOf("add_pronunciation", () => submit.click());
    expect(added.status()).toBe(200);
    await expect.poll(() => field("pronunciation.source").inputValue()).toBe("");
    expect(await rowOf(global).locator(".row-meta").textContent()).toBe(`en-US · ${t("pronunciation.allEngines")} · ${t("common.global")}`);

    const local = `Local ${combination.name}`;
    await field("pronunciation.source").fill(local);
    await field("pronunciation.replacement").fill("spoken here");
    await field("pronunciation.scope").selectOption("project");
    await form.getByRole("combobox", { name: t("common.project"), exact: true }).selectOption({ label: PROJECT });
    await field("pronunciation.engine").selectOption("windows-native-tts");
    await bench.answerOf("add_pronunciation", () => submit.click());
    await expect.poll(() => rowOf(local).count()).toBe(1);
    expect(await rowOf(local).locator(".row-meta").textContent()).toBe(`${t("common.allLocales")} · windows-native-tts · ${t("common.project")}`);
    const stored = (await rules()).find((rule) => rule.source === local)!;
    expect(stored).toMatchObject({ scope: "project", locale: null, engineId: "windows-native-tts" });
    expect(stored.projectId).not.toBeNull();

    // edit the global rule
    await rowOf(global).getByRole("button", { name: t("common.edit") }).click();
    expect(await field("pronunciation.source").inputValue()).toBe(global);
    await field("pronunciation.replacement").fill("spoken everywhere");
    const updated = await bench.answerOf("update_pronunciation", () => submit.click());
    expect(updated.status()).toBe(200);
    await expect.poll(() => rowOf(global).locator(".dictionary-pair").textContent()).toContain("spoken everywhere");

    // a refused rule: the line says why, the form keeps its text; the next save clears the line
    await field("pronunciation.source").fill(REFUSED);
    await field("pronunciation.replacement").fill("never stored");
    const refused = await bench.answerOf("add_pronunciation", () => submit.click());
    expect(refused.status()).toBe(400);
    const failure = await refused.json();
    expect(t(failure.messageKey)).not.toBe(failure.messageKey);
    await expect.poll(() => alert.textContent()).toBe(t(failure.messageKey));
    expect(await field("pronunciation.source").inputValue()).toBe(REFUSED);
    expect(await field("pronunciation.replacement").inputValue()).toBe("never stored");
    await bench.look("pronunciation");
    await field("pronunciation.source").fill(`Saved ${combination.name}`);
    await bench.answerOf("add_pronunciation", () => submit.click());
    expect(await alert.count()).toBe(0);

    // deleting the rule open in the form empties the form
    await rowOf(local).getByRole("button", { name: t("common.edit") }).click();
    expect(await field("pronunciation.source").inputValue()).toBe(local);
    await bench.answerOf("delete_pronunciation", () => rowOf(local).getByRole("button", { name: t("common.delete") }).click());
    await expect.poll(() => rowOf(local).count()).toBe(0);
    expect([await field("pronunciation.source").inputValue(), await field("pronunciation.scope").inputValue()]).toEqual(["", "global"]);
    expect(await submit.textContent()).toBe(t("pronunciation.add"));
    expect(bench.problems).toEqual([]);
  });

  it("speaks a rule's written text as its replacement", async () => {
    const { projects } = await bench.invoke<{ projects: { id: string; title: string }[] }>("bootstrap_app");
    const project = projects.find((entry) => entry.title === PROJECT)!;
    await bench.invoke("add_pronunciation", {
      request: { source: "TLV", replacement: "Taliven", scope: "global", projectId: null, locale: null, engineId: null, caseSensitive: true },
    });
    const samplesOf = async (text: string) => {
      const { jobId } = await bench.invoke<{ jobId: string }>("synthesize", nativeSynthesis(project.id, text));
      await untilIdle(bench.invoke);
      const audio = await bench.invoke<{ absolutePath: string }>("get_job_audio", { request: { id: jobId } });
      return wavSamples(audio.absolutePath);
    };
    // espeak-ng's length for one text varies by a few samples between calls, so "as long as" is within
    // half a percent, and a written form without a rule falls well outside that
    const tolerance = (samples: number) => samples * 0.005;
    const spoken = await samplesOf("Taliven is here.");
    const written = await samplesOf("TLV is here.");
    expect(Math.abs(written - spoken)).toBeLessThanOrEqual(tolerance(spoken));
    expect(Math.abs((await samplesOf("TLX is here.")) - spoken)).toBeGreaterThan(tolerance(spoken));
  });
});
