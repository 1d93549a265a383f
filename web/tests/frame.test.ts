import { describe, expect, test } from "vitest";
import { errorEventText, rejectionText, reportPageErrors } from "../src/errors";
import { isMac, markPlatform, suppressContextMenu } from "../src/platform";
import { thumbnailSrc } from "../src/bridge";
import { FakeShell, installShell } from "./fakeShell";

describe("error reports", () => {
  test("texts name the file and line, or the rejection's reason", () => {
    expect(errorEventText({ message: "Uncaught TypeError: x", filename: "vorneth://localhost/assets/index.js", lineno: 12 })).toBe(
      "Uncaught TypeError: x (vorneth://localhost/assets/index.js:12)",
    );
    expect(rejectionText(new Error("gone"))).toBe("unhandled rejection: Error: gone");
    expect(rejectionText("plain")).toBe("unhandled rejection: plain");
  });

  test("an uncaught error and a rejection each reach client_error once", async () => {
    const shell = installShell(new FakeShell({ client_error: () => null }));
    const page = new EventTarget();
    reportPageErrors(page);
    page.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "f.js", lineno: 3 }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "late";
    page.dispatchEvent(rejection);
    await Promise.resolve();
    expect(shell.calls).toEqual([
      { command: "client_error", args: { message: "boom (f.js:3)" } },
      { command: "client_error", args: { message: "unhandled rejection: late" } },
    ]);
  });

  test("a failed report is dropped, not reported again", async () => {
    const shell = installShell(new FakeShell({}));
    const page = new EventTarget();
    reportPageErrors(page);
    page.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "f.js", lineno: 3 }));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(shell.count("client_error")).toBe(1);
  });
});

describe("platform marker", () => {
  test.each([
    ["MacIntel", "platform-mac", true],
    ["Linux x86_64", "platform-windows", false],
    ["Win32", "platform-windows", false],
  ])("%s gets %s", (platform, marker, mac) => {
    const root = document.createElement("html");
    markPlatform(root, platform);
    expect(root.className).toBe(marker);
    expect(isMac(platform)).toBe(mac);
  });

  test("the context menu is suppressed everywhere", () => {
    suppressContextMenu(document);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.appendChild(document.createElement("div")).dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("thumbnails", () => {
  test("a path becomes an asset address; none stays none", () => {
    installShell(new FakeShell());
    expect(thumbnailSrc("/home/u/media/a b.jpg")).toBe("asset://localhost/%2Fhome%2Fu%2Fmedia%2Fa%20b.jpg");
    expect(thumbnailSrc(null)).toBeNull();
  });
});
