// The program as the Debian package installs it, unpacked into a scratch root by the package test:
// it starts under Xvfb with fresh XDG folders, finds its resources relative to itself and shows
// the library with its demo pieces.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { program, startWindowManager, stopWindowManager, waitFor, withSession } from "../e2e/harness.mjs";

before(startWindowManager);
after(stopWindowManager);

test("the installed program opens on the library with its demo pieces, their covers drawn, and loads its piano", () =>
  withSession("installed", async (s) => {
    assert.match(program, /\/usr\/bin\/vorneth$/);
    const covers = await waitFor("the demo pieces", async () => {
      const found = await s.execute(`return [...document.querySelectorAll('[data-song-card]')].map((card) => {
        const cover = card.querySelector('img[data-cover]');
        return { title: card.querySelector('p').textContent, drawn: !!cover && cover.complete && cover.naturalWidth > 0 };
      })`);
      return found.length === 3 && found.every((card) => card.drawn) && found;
    }, 30000);
    const titles = covers.map((card) => card.title);
    assert.ok(titles.includes("Christian Petzold: Minuet in G major"), JSON.stringify(titles));
    // The piano's samples are found too: the program decodes them into its piano cache.
    await waitFor("the piano cache", () => existsSync(path.join(s.dataDir, "piano.pcm16")), 60000);
  }));
