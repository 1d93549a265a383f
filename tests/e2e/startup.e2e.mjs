// A library that cannot be opened, met at start: the program says why in a dialog before its
// window, keeps a damaged file aside when asked, and never touches one from a newer version.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Session, answerMessageDialog, startWindowManager, stopWindowManager, waitFor, withSession } from "./harness.mjs";

before(startWindowManager);
after(stopWindowManager);

const CHECKED = "the library was not closed at the last exit: checking it";

// A library of many songs with a page in the middle of its tables scribbled over, and the
// write-ahead log a run that never closed it leaves behind.
function damagedAfterACrash(s) {
  mkdirSync(s.dataDir, { recursive: true });
  const file = path.join(s.dataDir, "vorneth.sqlite");
  execFileSync("sqlite3", [
    file,
    "CREATE TABLE songs (id TEXT PRIMARY KEY, title TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL " +
      "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO songs SELECT 's' || i, 'title ' || i FROM n; PRAGMA user_version=5;",
  ]);
  const bytes = readFileSync(file);
  bytes.fill(0x7f, 6 * 4096, 6 * 4096 + 200);
  writeFileSync(file, bytes);
  writeFileSync(`${file}-wal`, "");
  return bytes;
}

function songCards(s) {
  return s.execute("return [...document.querySelectorAll('[data-song-card]')].map((card) => card.querySelector('p').textContent)");
}

test("a damaged library is explained before the window, kept aside on request, and a new one starts with the demo pieces", async () => {
  let damaged;
  const s = await Session.launch("damaged-library", { prepare: (s) => (damaged = damagedAfterACrash(s)) });
  try {
    await answerMessageDialog("vorneth", "alt+k");
    await s.attach();
    const demo = await waitFor("the demo pieces", async () => {
      const titles = await songCards(s);
      return titles.length > 0 && titles;
    }, 20000);
    assert.ok(demo.length >= 1);
    const aside = readdirSync(s.dataDir).filter((name) => /^vorneth\.sqlite\.damaged-\d{4}-\d{2}-\d{2}$/.test(name));
    assert.equal(aside.length, 1, readdirSync(s.dataDir).join(", "));
    assert.ok(readFileSync(path.join(s.dataDir, aside[0])).equals(damaged));
    assert.ok(existsSync(path.join(s.dataDir, `${aside[0]}-wal`)));
    const log = s.logText();
    assert.match(log, new RegExp(CHECKED));
    assert.match(log, /the library database is damaged: /);
    assert.match(log, /damaged library kept aside as .*vorneth\.sqlite\.damaged-/);
  } finally {
    await s.close();
  }

  // A clean exit folds the log in, so the next start does not read the library whole.
  assert.ok(!existsSync(path.join(s.dataDir, "vorneth.sqlite-wal")));
  await withSession(
    "damaged-library-next-start",
    async (next) => {
      await waitFor("the demo pieces", async () => (await songCards(next)).length > 0, 20000);
      assert.doesNotMatch(next.logText(), new RegExp(CHECKED));
    },
    { prepare: (next) => cpSync(s.dataDir, next.dataDir, { recursive: true }) },
  );
});

test("a library from a newer version only lets the user quit, and stays as it was", async () => {
  let before;
  const s = await Session.launch("newer-library", {
    prepare: (s) => {
      mkdirSync(s.dataDir, { recursive: true });
      const file = path.join(s.dataDir, "vorneth.sqlite");
      execFileSync("sqlite3", [file, "CREATE TABLE future (x); PRAGMA user_version=99;"]);
      before = readFileSync(file);
    },
  });
  try {
    await answerMessageDialog("vorneth", "alt+q");
    const exit = await waitFor("the program to end", () => s.programExit(), 20000);
    assert.notEqual(exit.code, 0);
    assert.ok(readFileSync(path.join(s.dataDir, "vorneth.sqlite")).equals(before));
    assert.deepEqual(readdirSync(s.dataDir).filter((name) => name.startsWith("vorneth.sqlite")), ["vorneth.sqlite"]);
    assert.match(s.logText(), /written by a newer version of vorneth \(schema 99, /);
  } finally {
    await s.close();
  }
});
