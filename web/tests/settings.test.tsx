import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { applyInvalidation, createQueryStore } from "../src/queries";
import { SettingsDialog } from "../src/settings/SettingsDialog";
import { claudeCommand, lanAddress, maskedToken, relativeTime, seenText, type ApiInfo } from "../src/settings/settingsText";
import { FakeShell, installShell } from "./fakeShell";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const TOKEN = "abcdef0123456789ghijklmnopqrstuvwxyzABCDEFG";

function apiInfo(lan: Partial<ApiInfo["lan"]> = {}): ApiInfo {
  return {
    baseUrl: "http://127.0.0.1:47129",
    mcpUrl: "http://127.0.0.1:47129/mcp",
    token: TOKEN,
    lan: { enabled: false, port: null, host: null, fingerprint: "0123456789abcdef".repeat(4), ...lan },
  };
}

// A command whose answer the test gives when it chooses.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function showSettings(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const shell = installShell(new FakeShell(handlers, { "app.version": () => "9.8.7" }));
  const store = createQueryStore();
  const onClose = vi.fn();
  shell.listen("db:invalidated", (payload) => applyInvalidation(store, (payload as { domains: string[] }).domains));
  render(
    <QueryClientProvider client={store}>
      <SettingsDialog onClose={onClose} />
    </QueryClientProvider>,
  );
  return { shell, onClose };
}

const openPane = (label: string) => fireEvent.click(document.querySelector(`[data-settings-tab="${label}"]`)!);
const switchNamed = (name: string) => screen.findByRole("switch", { name }) as Promise<HTMLButtonElement>;

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("settings texts", () => {
  test.each([
    [0, "just now"],
    [20_000, "just now"],
    [29_000, "just now"],
    [-5 * MIN, "just now"],
    [30_000, "1 min ago"],
    [59 * MIN, "59 min ago"],
    [59.6 * MIN, "1 h ago"],
    [90 * MIN, "2 h ago"],
    [23 * 60 * MIN, "23 h ago"],
    [23.5 * 60 * MIN, "1 d ago"],
    [36 * 60 * MIN, "2 d ago"],
    [10 * 24 * 60 * MIN, "10 d ago"],
  ])("seen %i ms ago reads %s", (ms, text) => expect(relativeTime(ago(ms), NOW)).toBe(text));

  test("a device never seen is not yet used; one seen reads Seen and its time", () => {
    expect(seenText(null, NOW)).toBe("Not yet used");
    expect(seenText(ago(90 * MIN), NOW)).toBe("Seen 2 h ago");
  });

  test("the hidden token keeps six characters; the copied command always carries it whole", () => {
    expect(maskedToken(TOKEN)).toBe("abcdef" + "\u2022".repeat(24));
    const info = apiInfo();
    expect(claudeCommand(info)).toBe(
      `claude mcp add --transport http vorneth http://127.0.0.1:47129/mcp --header "Authorization: Bearer ${TOKEN}"`,
    );
    expect(claudeCommand(info, "short")).toBe(
      'claude mcp add --transport http vorneth http://127.0.0.1:47129/mcp --header "Authorization: Bearer abcdef\u2026"',
    );
  });

  test.each([
    [{ host: "192.168.1.4", port: 47139 }, "https://192.168.1.4:47139"],
    [{ host: "192.168.1.4", port: null }, null],
    [{ host: null, port: 47139 }, null],
  ])("the LAN address of %j is %s", (lan, address) => expect(lanAddress({ ...apiInfo().lan, ...lan })).toBe(address));
});

describe("a switch while its command runs", () => {
  const cases = [
    {
      pane: "Local network",
      name: "Serve on the local network",
      command: "api_set_lan",
      read: { api_info: () => apiInfo() } as Record<string, () => unknown>,
      errorInRow: true,
    },
    {
      pane: "Privacy",
      name: "Send anonymous usage events",
      command: "telemetry_set_enabled",
      read: { telemetry_enabled: () => true } as Record<string, () => unknown>,
      errorInRow: false,
    },
  ];

  test.each(cases)("$pane: busy while $command runs, its failure shown beside it and cleared by the next press", async (c) => {
    let pending = deferred<unknown>();
    const { shell } = showSettings({ api_info: () => apiInfo(), ...c.read, [c.command]: () => pending.promise });
    openPane(c.pane);
    const control = await switchNamed(c.name);
    const wasOn = control.getAttribute("aria-checked") === "true";

    fireEvent.click(control);
    expect(control.disabled).toBe(true);
    expect(shell.calls.at(-1)).toEqual({ command: c.command, args: { on: !wasOn } });
    await act(async () => pending.reject("Address already in use"));
    expect(control.disabled).toBe(false);
    const error = screen.getByText("Address already in use");
    // The LAN switch's error sits in its row, left of the switch; the privacy one under the row.
    const row = control.parentElement!;
    expect(c.errorInRow ? row.contains(error) : row.nextElementSibling === error).toBe(true);
    expect(control.getAttribute("aria-checked")).toBe(String(wasOn));

    pending = deferred<unknown>();
    fireEvent.click(control);
    expect(screen.queryByText("Address already in use")).toBeNull();
    expect(control.disabled).toBe(true);
    await act(async () => pending.resolve(null));
    expect(control.disabled).toBe(false);
    expect(document.querySelector("[data-error]")).toBeNull();
  });
});

describe("settings dialog", () => {
  test("without a local API the API pane says so and the network pane shows nothing", async () => {
    showSettings({ api_info: () => null });
    expect(await screen.findByText("The local API could not start. See the log for the reason.")).toBeTruthy();
    openPane("Local network");
    await screen.findByText("Local network", { selector: "h2" });
    expect(screen.queryByRole("switch")).toBeNull();
  });

  test("the token is masked until the eye shows it; every copy carries it whole", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    showSettings({ api_info: () => apiInfo() });
    const token = await screen.findByText(maskedToken(TOKEN));
    expect(document.querySelector("[data-command]")!.textContent).toBe(claudeCommand(apiInfo(), "short"));
    fireEvent.click(document.querySelector('[data-api-row="Token"] [data-copy]')!);
    fireEvent.click(screen.getByRole("button", { name: /Copy command/ }));
    await waitFor(() => expect(writeText).toHaveBeenCalledTimes(2));
    expect(writeText.mock.calls).toEqual([[TOKEN], [claudeCommand(apiInfo())]]);
    await screen.findAllByText("Copied");

    fireEvent.click(screen.getByRole("button", { name: "Show token" }));
    expect(token.textContent).toBe(TOKEN);
    expect(document.querySelector("[data-command]")!.textContent).toBe(claudeCommand(apiInfo()));
    expect(screen.getByRole("button", { name: "Hide token" })).toBeTruthy();
  });

  test("a clipboard that refuses leaves the copy button as it was", async () => {
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.reject(new Error("denied")) },
      configurable: true,
    });
    showSettings({ api_info: () => apiInfo() });
    const button = await screen.findByRole("button", { name: /Copy command/ });
    await act(async () => fireEvent.click(button));
    expect(button.textContent).toBe("Copy command");
  });

  test("the network entry's dot follows the LAN setting on any pane; the version shows once known", async () => {
    let info = apiInfo({ enabled: true, port: 47139, host: "10.0.0.2" });
    const { shell } = showSettings({ api_info: () => info, api_list_devices: () => [], telemetry_enabled: () => false });
    await waitFor(() => expect(document.querySelector("[data-lan-dot]")).not.toBeNull());
    expect(document.querySelector("[data-app-version]")!.textContent).toBe("vorneth 9.8.7");
    openPane("Privacy");
    expect(document.querySelector("[data-lan-dot]")).not.toBeNull();
    info = apiInfo();
    act(() => shell.emit("db:invalidated", { domains: ["api"] }));
    await waitFor(() => expect(document.querySelector("[data-lan-dot]")).toBeNull());
  });

  test("pairing: the panel turns to Paired with the name on its own; names stay text; LAN off drops it", async () => {
    let info = apiInfo({ enabled: true, port: null, host: "10.0.0.2" });
    let devices: unknown[] = [];
    const { shell } = showSettings({
      api_info: () => info,
      api_list_devices: () => devices,
      api_pair_device: () => {
        devices = [{ id: "d1", name: null, createdAt: ago(0), lastSeenAt: null }];
        shell.emit("db:invalidated", { domains: ["api-devices"] });
        return { deviceId: "d1", svg: '<svg xmlns="http://www.w3.org/2000/svg"/>', payload: '{"token":"t"}' };
      },
    });
    openPane("Local network");
    const pair = (await screen.findByRole("button", { name: "Pair a device" })) as HTMLButtonElement;
    expect(screen.getByText("Starting the network listener")).toBeTruthy();
    expect(pair.disabled).toBe(true);

    info = apiInfo({ enabled: true, port: 47139, host: "10.0.0.2" });
    act(() => shell.emit("db:invalidated", { domains: ["api"] }));
    await screen.findByText("Serving at https://10.0.0.2:47139");
    fireEvent.click(pair);
    const code = (await screen.findByAltText("Pairing code")) as HTMLImageElement;
    expect(code.src.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
    expect(screen.getByText(/Scan this in the vorneth app/)).toBeTruthy();
    expect(await screen.findByText("Waiting for a device to scan")).toBeTruthy();
    expect(screen.getByText("Not yet used")).toBeTruthy();

    const name = "<img src=x onerror=alert(1)>";
    devices = [{ id: "d1", name, createdAt: ago(0), lastSeenAt: new Date().toISOString() }];
    act(() => shell.emit("db:invalidated", { domains: ["api-devices"] }));
    await waitFor(() => expect(document.querySelector("[data-paired]")?.textContent).toBe(`Paired with ${name}.`));
    expect(screen.getByRole("button", { name: `Remove ${name}` })).toBeTruthy();
    expect(screen.getByText("Seen just now")).toBeTruthy();
    expect(document.querySelectorAll("img")).toHaveLength(1);

    info = apiInfo();
    act(() => shell.emit("db:invalidated", { domains: ["api"] }));
    await waitFor(() => expect(document.querySelector("[data-pairing]")).toBeNull());
    info = apiInfo({ enabled: true, port: 47139, host: "10.0.0.2" });
    act(() => shell.emit("db:invalidated", { domains: ["api"] }));
    await screen.findByRole("button", { name: "Pair a device" });
    expect(document.querySelector("[data-pairing]")).toBeNull();
  });

  test("a refused pairing and a failed removal show the backend's text beside their controls", async () => {
    showSettings({
      api_info: () => apiInfo({ enabled: true, port: 47139, host: null }),
      api_list_devices: () => [{ id: "d1", name: null, createdAt: ago(0), lastSeenAt: null }],
      api_pair_device: () => {
        throw "Switch on local network access before pairing";
      },
      api_revoke_device: () => {
        throw "database is locked";
      },
    });
    openPane("Local network");
    fireEvent.click(await screen.findByRole("button", { name: "Pair a device" }));
    expect(await screen.findByText("Switch on local network access before pairing")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Remove pending device" }));
    const error = await screen.findByText("database is locked");
    expect(error.closest("[data-device]")!.getAttribute("data-device")).toBe("d1");
  });

  test("Show logs asks for the log folder and shows a failure under its row", async () => {
    const { shell } = showSettings({
      api_info: () => apiInfo(),
      open_logs: () => {
        throw "no log file";
      },
    });
    openPane("Logs");
    fireEvent.click(await screen.findByRole("button", { name: "Show logs" }));
    expect(await screen.findByText("no log file")).toBeTruthy();
    expect(shell.calls.at(-1)).toEqual({ command: "open_logs", args: {} });
  });

  test("reopening starts on Local API; Escape closes", async () => {
    const { onClose } = showSettings({ api_info: () => apiInfo(), telemetry_enabled: () => true });
    openPane("Privacy");
    expect(document.querySelector('[aria-current="page"]')!.textContent).toBe("Privacy");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    cleanup();
    showSettings({ api_info: () => apiInfo() });
    expect(document.querySelector('[aria-current="page"]')!.textContent).toBe("Local API");
  });
});
