// Live transcription in the speech-to-text view against the real program and a private PulseAudio daemon:
// a pipe source fed with espeak-ng speech is the microphone, the monitor of the null sink "desk" the desktop
// audio; the harness's echo recogniser stands in for Whisper. A new live project, the device list and the
// microphone test, notes typed before there is a session (kept "unsaved", stored once recording starts),
// record with segments arriving, pause (the clock stands still), resume, the switch to desktop audio while
// recording, stop. Skipped where no PulseAudio daemon can be started.

import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, closeSync, constants, mkdirSync, mkdtempSync, openSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { ENGLISH_MODEL, installModel, writeCatalogue, writeTestModel } from "./recognition";

const tools = ["pulseaudio", "pactl", "espeak-ng", "sox"].every((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0);
if (benchBinary && !tools) console.warn("Skipping the recording tests: pulseaudio, pulseaudio-utils, espeak-ng or sox is missing.");

const NOTES = "Agenda: budget, then hiring.";

describe.skipIf(!benchBinary || !tools)("recording", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-recording-"));
  const runtime = join(folder, "run");
  const fifo = join(folder, "mic.fifo");
  const pulseEnv = { XDG_RUNTIME_DIR: runtime, HOME: folder };
  const pulse = (...args: string[]) => execFileSync(args[0], args.slice(1), { env: { ...process.env, ...pulseEnv }, encoding: "utf8" });
  let feeding: ReturnType<typeof setInterval> | undefined;
  let pipe: number | undefined;
  let started = false;
  let ready = false;

  beforeAll(async () => {
    mkdirSync(runtime, { recursive: true });
    chmodSync(runtime, 0o700);
    try {
      pulse("pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit", "-n", "--load=module-native-protocol-unix",
        "--load=module-null-sink sink_name=desk");
      started = true;
      // the module makes the FIFO itself
      pulse("pactl", "load-module", "module-pipe-source", "source_name=mic", `file=${fifo}`, "format=s16le", "rate=16000", "channels=1");
      pulse("pactl", "set-default-sink", "desk");
      pulse("pactl", "set-default-source", "mic");
      ready = true;
    } catch (failure) {
      console.warn(`Skipping the recording tests: no private PulseAudio daemon here (${String(failure).split("\n")[0]}).`);
      return;
    }
    // espeak-ng speech at 16 kHz, written into the pipe at real pace, over and over
    const speech = execFileSync("sh", ["-c", "espeak-ng --stdout 'The meeting starts with the budget, then the hiring plan.' | sox -t wav - -t raw -r 16000 -c 1 -e signed-integer -b 16 -"]);
    const fd = openSync(fifo, constants.O_RDWR | constants.O_NONBLOCK);
    pipe = fd;
    const block = 640 * 5; // 100 ms
    let at = 0;
    feeding = setInterval(() => {
      try {
        writeSync(fd, speech.subarray(at, at + block));
      } catch {
        // the pipe is full while no one reads it
      }
      at = at + block >= speech.length ? 0 : at + block;
    }, 100);

    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    bench = await openBench({
      args: ["--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model }), "--stt-echo-recognizer"],
      env: pulseEnv,
      async prepare(prep) {
        installModel(prep.dataRoot, model);
      },
    });
  });

  afterAll(async () => {
    if (feeding) clearInterval(feeding);
    if (pipe !== undefined) closeSync(pipe);
    await bench?.close();
    if (started) pulse("pulseaudio", "--kill");
  });

  it("records from the microphone with pause, resume and a switch to desktop audio, and stores notes typed before", async (context) => {
    if (!ready) return context.skip();
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await navButton(bench, "nav.stt").click();
    await bench.answerOf("create_project", () => page.getByRole("button", { name: new RegExp(`^${t("stt.startLiveProject")}`) }).click());
    await expect.poll(() => page.getByRole("textbox", { name: t("stt.projectTitle") }).inputValue()).toBe(t("stt.newLiveProjectTitle"));

    // the device list and the microphone test
    const devices = page.locator(".stt-device-row select option");
    await expect.poll(() => devices.count()).toBeGreaterThan(0);
    expect(await devices.first().textContent()).toBe(t("stt.defaultMicrophone"));
    // notes before there is a session stay unsaved: leaving the field for the microphone test saves what
    // can be saved, and once that test has answered no notes have gone out
    const notesSent: string[] = [];
    const watchNotes = (request: Request) => {
      if (new URL(request.url()).pathname === "/ipc/save_stt_notes") notesSent.push(request.postData() ?? "");
    };
    page.on("request", watchNotes);
    const notes = page.getByRole("textbox", { name: t("stt.notes") });
    await notes.fill(NOTES);
    const tested = await bench.answerOf("test_audio_input", () => page.getByRole("button", { name: t("stt.testMicrophone") }).click());
    expect(tested.status()).toBe(200);
    await page.getByRole("button", { name: t("stt.microphoneReady") }).waitFor();
    page.off("request", watchNotes);
    expect(notesSent).toEqual([]);
    expect(await page.locator(".stt-save-state").textContent()).toBe(t("stt.unsaved"));

    // record: segments arrive, the notes are stored
    const record = page.locator(".record-button");
    const started = await bench.answerOf("start_live_stt", () => record.click());
    expect(started.status()).toBe(200);
    const rows = page.locator(".segment-row");
    await expect.poll(() => rows.count()).toBeGreaterThan(0);
    expect(await rows.first().getByRole("textbox", { name: `${t("stt.segment")} 1`, exact: true }).inputValue()).toBe("heard");
    await expect.poll(() => bench.query("SELECT notes FROM stt_session_notes").map((row) => row.notes)).toEqual([NOTES]);
    await expect.poll(() => page.locator(".stt-save-state").textContent()).toBe(t("stt.saved"));
    await bench.look("stt-recording");

    // pause: the clock holds the time captured (live-clock.e2e.ts has its table); resume: it runs on from
    // there, never back
    const paused = await (await bench.answerOf("pause_live_stt", () => record.click())).json();
    expect(paused.state).toBe("paused");
    await expect.poll(() => page.locator(".recording-status strong").textContent()).toBe(t("stt.state.paused"));
    const clock = page.locator(".elapsed strong");
    const shownSeconds = async () => ((await clock.textContent()) ?? "").split(":").reduce((total, part) => total * 60 + Number(part), 0);
    const held = await shownSeconds();
    const resumed = await bench.answerOf("resume_live_stt", () => record.click());
    expect(resumed.status()).toBe(200);
    await expect.poll(() => page.locator(".recording-status strong").textContent()).toBe(t("stt.state.recording"));
    expect(await shownSeconds()).toBeGreaterThanOrEqual(held);
    await expect.poll(shownSeconds).toBeGreaterThan(held);

    // the desktop audio while recording
    const switched = await bench.answerOf("switch_live_stt_source", () => page.getByRole("button", { name: t("stt.desktopAudio"), exact: true }).click());
    expect((await switched.json()).inputDeviceId).toBe("desktop-default");
    await expect.poll(() => page.locator(".recording-status span").textContent()).toBe(t("stt.capturingDesktop"));

    const stopped = await bench.answerOf("stop_live_stt", () => page.locator(".stop-button").click());
    expect((await stopped.json()).state).toBe("completed");
    await expect.poll(() => page.locator(".recording-status strong").textContent()).toBe(t("stt.state.completed"));
    expect(bench.problems).toEqual([]);
  });
});
