// Logout, shutdown and Ctrl+C: the program, started as a user starts it, ends through its exit path.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { program, runFolders, waitFor } from "./harness.mjs";

function logText(logs) {
  if (!existsSync(logs)) return "";
  return readdirSync(logs)
    .map((file) => readFileSync(path.join(logs, file), "utf8"))
    .join("");
}

describe("termination signals", () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    test(`${signal} logs the exit line and ends with code 0`, async () => {
      const { xdg } = runFolders(`signal-${signal}`);
      const logs = path.join(xdg.XDG_STATE_HOME, "app.vorneth.desktop", "logs");

      const child = spawn(program, [], { env: { ...process.env, ...xdg, VORNETH_LOG: "info,vorneth=debug" }, stdio: "ignore" });
      const ended = new Promise((resolve) => child.once("exit", (code, killedBy) => resolve({ code, killedBy })));
      try {
        await waitFor("the main window", () => logText(logs).includes("main window shown"), 120000);
        child.kill(signal);
        const { code, killedBy } = await ended;
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
        const text = logText(logs);
        assert.match(text, new RegExp(`${signal}: exiting`));
        assert.match(text, /exit: NoUpdate/);
      } finally {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    });
  }
});
