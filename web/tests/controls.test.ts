import { describe, expect, test } from "vitest";
import { distanceToBox, exportFileName, isMissingCommand, micTooltip, midiSelected, midiTooltip, speedLabel, unionBox } from "../src/song/controls";

describe("header texts", () => {
  test.each([
    [1, "1×"],
    [0.75, "0.75×"],
    [0.25, "0.25×"],
    [1.5, "1.5×"],
  ])("speed %d reads %s", (speed, label) => expect(speedLabel(speed)).toBe(label));

  test.each([
    [[], "No MIDI keyboard connected"],
    [["Keystation 49"], "MIDI: Keystation 49"],
    [["A", "B"], "MIDI: A, B"],
  ])("MIDI inputs %j: %s", (connected, text) => expect(midiTooltip(connected)).toBe(text));

  test.each([
    [{ on: false, device: null, error: null }, "Listen to the piano through the microphone"],
    [{ on: true, device: null, error: null }, "Microphone: default input"],
    [{ on: true, device: "USB Mic", error: null }, "Microphone: USB Mic"],
    [{ on: true, device: "USB Mic", error: "device lost" }, "Microphone: device lost"],
    [{ on: false, device: null, error: "no input device" }, "Microphone: no input device"],
  ])("microphone %j: %s", (mic, text) => expect(micTooltip(mic)).toBe(text));

  test.each([
    ["a keyboard and the microphone off", ["Keystation 49"], false, true],
    ["no keyboard and the microphone off", [], false, false],
    ["a keyboard and the microphone on", ["Keystation 49"], true, false],
  ])("MIDI looks chosen with %s: %s", (_, connected, on, selected) => expect(midiSelected(connected, { on })).toBe(selected));
});

describe("menu reach", () => {
  const box = unionBox([
    { left: 100, top: 10, right: 132, bottom: 42 },
    { left: 0, top: 48, right: 132, bottom: 200 },
  ]);

  test.each([
    ["inside", 50, 100, 0],
    ["59 px right", 191, 100, 59],
    ["61 px below", 50, 261, 61],
    ["off a corner", 132 + 30, 200 + 40, 50],
  ])("%s", (_, x, y, distance) => expect(distanceToBox(x, y, box)).toBeCloseTo(distance, 9));
});

describe("export file name", () => {
  test.each([
    ["Clair de Lune", "Clair de Lune.mid"],
    ["AC/DC: Back in Black?", "AC_DC_ Back in Black_.mid"],
    ['a\\b<c>d"e|f*g', "a_b_c_d_e_f_g.mid"],
    ["tab\there\u0000nul\u007f", "tab_here_nul_.mid"],
    ["  padded  ", "padded.mid"],
    ["", "song.mid"],
    ["   ", "song.mid"],
    ["..", "...mid"],
  ])("%j becomes %j", (title, name) => expect(exportFileName(title)).toBe(name));
});

describe("missing commands", () => {
  test.each([
    ["Command set_mic not found", true],
    [new Error("Command mic_state not found"), true],
    ["state not managed", false],
    ["mic thread: Command x not found in table", false],
  ])("%s: %s", (error, missing) => expect(isMissingCommand(error)).toBe(missing));
});
