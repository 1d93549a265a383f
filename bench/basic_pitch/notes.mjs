// Prints the notes @spotify/basic-pitch finds in a recording, one "onset offset pitch velocity" a
// line, for the transcription quality benchmark's side-by-side figure.
//   node notes.mjs IN.f32   (22050 Hz mono little-endian 32-bit floats)
// Runs on TensorFlow.js's pure-JS CPU backend with the package's own model and its default
// thresholds (onset 0.5, frame 0.3, notes of at least 11 frames).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import * as tf from "@tensorflow/tfjs";
import { BasicPitch, addPitchBendsToNoteEvents, noteFramesToTime, outputToNotesPoly } from "@spotify/basic-pitch";

const require = createRequire(import.meta.url);
const modelDir = path.join(path.dirname(require.resolve("@spotify/basic-pitch/package.json")), "model");

async function loadModel() {
  const spec = JSON.parse(readFileSync(path.join(modelDir, "model.json"), "utf8"));
  const weightSpecs = spec.weightsManifest.flatMap((group) => group.weights);
  const buffers = spec.weightsManifest.flatMap((group) => group.paths.map((p) => readFileSync(path.join(modelDir, p))));
  const joined = Buffer.concat(buffers);
  const weightData = joined.buffer.slice(joined.byteOffset, joined.byteOffset + joined.byteLength);
  return tf.loadGraphModel(tf.io.fromMemory({ modelTopology: spec.modelTopology, weightSpecs, weightData,
                                               format: spec.format, generatedBy: spec.generatedBy,
                                               convertedBy: spec.convertedBy }));
}

const bytes = readFileSync(process.argv[2]);
const audio = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
await tf.setBackend("cpu");
const basicPitch = new BasicPitch(loadModel());
const frames = [], onsets = [], contours = [];
await basicPitch.evaluateModel(audio, (f, o, c) => { frames.push(...f); onsets.push(...o); contours.push(...c); }, () => {});
const notes = noteFramesToTime(addPitchBendsToNoteEvents(contours, outputToNotesPoly(frames, onsets, 0.5, 0.3, 11)));
for (const n of notes) {
  const velocity = Math.max(1, Math.min(127, Math.round(n.amplitude * 127)));
  console.log(`${n.startTimeSeconds.toFixed(6)} ${(n.startTimeSeconds + n.durationSeconds).toFixed(6)} ${n.pitchMidi} ${velocity}`);
}
