// Times onnxruntime on the graph files add_graph_nodes.py writes, on the inputs networks_bench wrote beside them:
// the same cases as `networks_bench` (minimum of 5 runs after one warm-up, in each of 5 rounds).
//
//   node ort_bench.mjs ORT_PACKAGE_DIR MODEL_DIR NETWORKS_BENCH [segmentation|embedding]
//
// The embedding runs the f32 file and the int8 file (its quantised graph) beside ours on the same files.
// Segmentation cases are interleaved: each onnxruntime case is followed at once by ours on the same file
// (`NETWORKS_BENCH segmentation-file`), so both sides see the same machine load. The 8-calling-threads rows run
// 8 worker threads in this process, each with its own session (1 intra-op thread) and its own copy of the input,
// all started at once; the figure is the wall time until the last of the 8 runs ends (ours likewise with 8
// threads on one shared model).
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { execFileSync } from "node:child_process";

const [packageDir, modelDir, ours, only] = isMainThread ? process.argv.slice(2) : workerData.args;
const ort = createRequire(path.join(packageDir, "package.json"))(packageDir);
const kWindow = 160000;
// Rounds of each case, each side's figure the least of them: one side's 5 runs can all fall in one of
// the machine's slow spells (or, on a virtual machine, on a slower processor: ours start a new process
// each round), and the rounds interleave the two sides so each gets the quick ones too.
const kRounds = 5;

// One-thread cases pair the two sides on one processor per round, the next one each round: this machine's
// processors do not all run at one speed, and a side left to the scheduler can sit on a slow one in every
// round. Only this process's main thread is pinned (onnxruntime runs a one-thread session on it); the
// 8-caller and 3-thread cases run unpinned, on the processors the script was given.
const ownCpus = execFileSync("taskset", ["-pc", String(process.pid)]).toString().trim().split(": ")[1];
const cpuList = ownCpus.split(",").flatMap((part) => {
  const [lo, hi] = part.split("-").map(Number);
  return Array.from({ length: (hi ?? lo) - lo + 1 }, (_, i) => lo + i);
});
let nextCpu = 0;
function pinnedCpu() {
  const cpu = cpuList[nextCpu++ % cpuList.length];
  execFileSync("taskset", ["-pc", String(cpu), String(process.pid)]);
  return cpu;
}
function unpin() {
  execFileSync("taskset", ["-pc", ownCpus, String(process.pid)]);
}

function floats(name) {
  const b = readFileSync(path.join(modelDir, name));
  return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
}

async function open(file, threads, level = "all") {
  return ort.InferenceSession.create(path.join(modelDir, file), {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: "sequential", graphOptimizationLevel: level,
  });
}

function windowsTensor(waveforms, n) {
  return new ort.Tensor("float32", waveforms.slice(0, n * kWindow), [n, 1, kWindow]);
}

if (!isMainThread) {
  // One calling thread of the 8: its own session and input; runs once per message and answers when done.
  const session = await open(workerData.file, 1);
  const waveforms = floats("waveforms.f32");
  parentPort.on("message", async (n) => {
    await session.run({ waveform: windowsTensor(waveforms, n) });
    parentPort.postMessage("done");
  });
  parentPort.postMessage("ready");
} else {
  await main();
}

async function minMs(run) {
  await run();
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    await run();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return best;
}

// The largest difference from our output of the same input, relative to our output's peak.
function deviation(ours, theirs) {
  let peak = 0, diff = 0;
  for (let i = 0; i < ours.length; i++) {
    peak = Math.max(peak, Math.abs(ours[i]));
    diff = Math.max(diff, Math.abs(ours[i] - theirs[i]));
  }
  return (diff / peak).toExponential(1);
}

// Cosine similarity of the class probabilities (the exponentials of the log-probabilities), printed as its
// distance from 1, and their largest difference.
function probabilityAgreement(ours, theirs) {
  let dot = 0, a = 0, b = 0, diff = 0;
  for (let i = 0; i < ours.length; i++) {
    const p = Math.exp(ours[i]), q = Math.exp(theirs[i]);
    dot += p * q, a += p * p, b += q * q;
    diff = Math.max(diff, Math.abs(p - q));
  }
  return `1 - cosine ${(1 - dot / Math.sqrt(a * b)).toExponential(1)}, largest difference ${diff.toExponential(1)}`;
}

function message(worker) {
  return new Promise((resolve) => worker.once("message", resolve));
}

async function eightCallers(file, n) {
  const workers = Array.from({ length: 8 }, () =>
    new Worker(fileURLToPath(import.meta.url), { workerData: { args: [packageDir, modelDir], file } }));
  await Promise.all(workers.map(message));
  const ms = await minMs(() => Promise.all(workers.map((w) => { const done = message(w); w.postMessage(n); return done; })));
  await Promise.all(workers.map((w) => w.terminate()));
  return ms;
}

async function segmentation() {
  const waveforms = floats("waveforms.f32"); // 16 windows of 160,000 samples
  const ratio = (theirs, ourMs) => (theirs / ourMs).toFixed(2);
  for (const [kind, file, ourOutput] of [["f32", "seg_f32", "seg_out.f32"], ["int8", "seg_int8", "seg_int8_out.f32"]]) {
    const graph = `${file}_graph.onnx`;
    const seg = await open(graph, 1);
    const out = await seg.run({ waveform: windowsTensor(waveforms, 1) });
    const check = kind === "f32"
      ? `differs from ours by ${deviation(floats(ourOutput), out.log_probs.data)} of the peak`
      : `class probabilities against ours: ${probabilityAgreement(floats(ourOutput), out.log_probs.data)}; ` +
        `against our f32 twin's: ${probabilityAgreement(floats("seg_out.f32"), out.log_probs.data)}`;
    console.log(`onnxruntime segmentation ${kind}: window 0 ${check}`);
    console.log("case | threads | ours | onnxruntime | ratio");
    for (const n of [1, 4, 16]) {
      const feeds = { waveform: windowsTensor(waveforms, n) };
      let one = Infinity, eight = Infinity, ourOne = Infinity, ourEight = Infinity;
      for (let round = 0; round < kRounds; round++) {
        const cpu = pinnedCpu();
        one = Math.min(one, await minMs(() => seg.run(feeds)));
        unpin();
        eight = Math.min(eight, await eightCallers(graph, n));
        const [a, b] = execFileSync(ours, ["segmentation-file", path.join(modelDir, `${file}.onnx`), String(n),
          String(cpu)]).toString().trim().split(" ").map(Number);
        ourOne = Math.min(ourOne, a), ourEight = Math.min(ourEight, b);
      }
      console.log(`segmentation ${kind} N=${n} | 1 | ${ourOne.toFixed(1)} ms | ${one.toFixed(1)} ms | ${ratio(one, ourOne)}`);
      console.log(`segmentation ${kind} N=${n} | 8 x 1 call | ${ourEight.toFixed(1)} ms | ${eight.toFixed(1)} ms | ${ratio(eight, ourEight)}`);
    }
  }
}

async function embedding() {
  const ratio = (theirs, ourMs) => (theirs / ourMs).toFixed(2);
  const fbank = floats("fbank.f32"); // 8 clips of 1,000 frames x 80
  {
    const emb = await open("res_f32_graph.onnx", 1);
    const out = await emb.run({ fbank: new ort.Tensor("float32", fbank.slice(0, 300 * 80), [1, 300, 80]) });
    console.log(`onnxruntime embedding f32: the 3 s clip differs from ours by ${deviation(floats("emb_out.f32"), out.embedding.data)} of the peak`);
    // The int8 graph as written (graph optimisations off: its quantise and dequantise steps run one by one
    // around f32 convolutions) shows it is the same network; the timed session fuses them into onnxruntime's
    // int8 kernels, which round and saturate their own way.
    const mine = floats("emb_int8_out.f32");
    for (const [what, level] of [["as written", "disabled"], ["in its int8 kernels", "all"]]) {
      const embInt8 = await open("res_int8_graph.onnx", 1, level);
      const theirs = (await embInt8.run({ fbank: new ort.Tensor("float32", fbank.slice(0, 300 * 80), [1, 300, 80]) }))
        .embedding.data;
      let dot = 0, mm = 0, tt = 0;
      for (let i = 0; i < mine.length; i++) { dot += mine[i] * theirs[i]; mm += mine[i] * mine[i]; tt += theirs[i] * theirs[i]; }
      console.log(`onnxruntime embedding int8 ${what}: the 3 s clip against ours: 1 - cosine ` +
        `${(1 - dot / Math.sqrt(mm * tt)).toExponential(1)}, largest difference ${deviation(mine, theirs)} of the peak`);
    }
  }
  const cases = [["3 s clip", 1, 300], ["10 s clip", 1, 1000], ["8 x 3 s clips", 8, 300]];
  for (const threads of [1, 3]) {
    const emb = await open("res_f32_graph.onnx", threads);
    const embInt8 = await open("res_int8_graph.onnx", threads);
    for (const [what, clips, frames] of cases) {
      const data = new Float32Array(clips * frames * 80);
      for (let c = 0; c < clips; c++) data.set(fbank.subarray(c * 80000, c * 80000 + frames * 80), c * frames * 80);
      const feeds = { fbank: new ort.Tensor("float32", data, [clips, frames, 80]) };
      // Ours on the same file and case right after each of theirs, so both sides see the same load; the
      // int8 file on its quantised graph against ours on the same file (the int8 engine).
      const mineOn = (file, cpu) => {
        const args = ["embedding-file", path.join(modelDir, file), String(clips), String(frames), String(threads)];
        return Number(execFileSync(cpu === undefined ? ours : "taskset", cpu === undefined ? args
          : ["-c", String(cpu), ours, ...args]).toString().trim());
      };
      const timed = async (session, file) => {
        const cpu = threads === 1 ? pinnedCpu() : undefined;
        const theirs = await minMs(() => session.run(feeds));
        if (cpu !== undefined) unpin();
        return [theirs, mineOn(file, cpu)];
      };
      let ms = Infinity, mine = Infinity, msInt8 = Infinity, mineInt8 = Infinity;
      for (let round = 0; round < kRounds; round++) {
        const [a, b] = await timed(emb, "res_f32.onnx");
        const [c, d] = await timed(embInt8, "res_int8.onnx");
        ms = Math.min(ms, a), mine = Math.min(mine, b), msInt8 = Math.min(msInt8, c), mineInt8 = Math.min(mineInt8, d);
      }
      console.log(`embedding f32 ${what} | ${threads} | ${mine.toFixed(1)} ms | ${ms.toFixed(1)} ms | ${ratio(ms, mine)}`);
      console.log(`embedding int8 ${what} | ${threads} | ${mineInt8.toFixed(1)} ms | ${msInt8.toFixed(1)} ms | ${ratio(msInt8, mineInt8)}`);
    }
  }
}

async function main() {
  if (only !== "embedding") await segmentation();
  if (only !== "segmentation") await embedding();
}
