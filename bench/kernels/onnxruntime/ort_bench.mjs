// Times onnxruntime on the graph files add_graph_nodes.py writes, on the inputs networks_bench wrote beside them:
// the same cases as `networks_bench` (minimum of 5 runs after one warm-up).
//
//   node ort_bench.mjs ORT_PACKAGE_DIR MODEL_DIR
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [packageDir, modelDir] = process.argv.slice(2);
const ort = createRequire(path.join(packageDir, "package.json"))(packageDir);

function floats(name) {
  const b = readFileSync(path.join(modelDir, name));
  return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
}

async function minMs(session, feeds) {
  await session.run(feeds);
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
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

async function open(file, threads) {
  return ort.InferenceSession.create(path.join(modelDir, file), {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: "sequential", graphOptimizationLevel: "all",
  });
}

const waveforms = floats("waveforms.f32"); // 16 windows of 160,000 samples
const seg = await open("seg_f32_graph.onnx", 1);
{
  const out = await seg.run({ waveform: new ort.Tensor("float32", waveforms.subarray(0, 160000), [1, 1, 160000]) });
  console.log(`onnxruntime segmentation f32: window 0 differs from ours by ${deviation(floats("seg_out.f32"), out.log_probs.data)} of the peak`);
}
for (const n of [1, 4, 16]) {
  const input = new ort.Tensor("float32", waveforms.subarray(0, n * 160000), [n, 1, 160000]);
  const ms = await minMs(seg, { waveform: input });
  console.log(`onnxruntime segmentation f32 N=${String(n).padEnd(2)} 1 thread ${ms.toFixed(1).padStart(8)} ms`);
}
const fbank = floats("fbank.f32"); // 8 clips of 1,000 frames x 80
{
  const emb = await open("res_f32_graph.onnx", 1);
  const out = await emb.run({ fbank: new ort.Tensor("float32", fbank.slice(0, 300 * 80), [1, 300, 80]) });
  console.log(`onnxruntime embedding f32: the 3 s clip differs from ours by ${deviation(floats("emb_out.f32"), out.embedding.data)} of the peak`);
}
const cases = [["3 s clip", 1, 300], ["10 s clip", 1, 1000], ["8 x 3 s clips", 8, 300]];
for (const threads of [1, 3]) {
  const emb = await open("res_f32_graph.onnx", threads);
  for (const [what, clips, frames] of cases) {
    const data = new Float32Array(clips * frames * 80);
    for (let c = 0; c < clips; c++) data.set(fbank.subarray(c * 80000, c * 80000 + frames * 80), c * frames * 80);
    const ms = await minMs(emb, { fbank: new ort.Tensor("float32", data, [clips, frames, 80]) });
    console.log(`onnxruntime embedding ${what.padEnd(14)} ${threads} thread(s): f32 ${ms.toFixed(1).padStart(8)} ms`);
  }
}
