import { useState } from "react";
import { Smartphone, Trash2 } from "lucide-react";
import { invoke } from "../bridge";
import { Tooltip } from "../components/Tooltip";
import { CopyButton } from "./CopyButton";
import { Switch } from "./Switch";
import { useApiDevices, useApiInfo } from "./queries";
import { lanAddress, seenText, svgDataUrl, type ApiInfo, type PairedDevice, type Pairing } from "./settingsText";
import { useAction } from "./useAction";
import { ErrorLine } from "./ErrorLine";

export const PAIRING_COPIED_MS = 1500;

// Names come from the devices themselves: they are only ever shown as text.
function PairingPanel(props: { pairing: Pairing; devices: PairedDevice[]; fingerprint: string; onDone: () => void }) {
  const named = props.devices.find((d) => d.id === props.pairing.deviceId && d.name !== null);
  return (
    <div data-pairing className="flex gap-4 rounded-xl border border-line bg-bg-overlay p-4">
      <img
        data-pairing-code
        alt="Pairing code"
        src={svgDataUrl(props.pairing.svg)}
        className="size-[168px] shrink-0 rounded-lg bg-white p-2"
      />
      <div className="flex min-w-0 flex-col gap-2 text-[13px] leading-normal">
        {named ? (
          <p data-paired>
            Paired with <span className="font-medium">{named.name}</span>.
          </p>
        ) : (
          <p className="text-ink-muted">
            Scan this in the vorneth app on your device. It carries a key for this desktop only and stops working if not
            scanned within ten minutes.
          </p>
        )}
        <p className="font-mono text-[11.5px] text-ink-faint">Certificate {props.fingerprint.slice(0, 16)}…</p>
        <div className="mt-auto flex gap-2">
          <CopyButton
            text={props.pairing.payload}
            label="Copy pairing code"
            copiedMs={PAIRING_COPIED_MS}
            className="border border-line"
          />
          <button
            type="button"
            className="h-7 rounded-md bg-brand px-3 text-[12px] font-semibold text-bg hover:brightness-110"
            onClick={props.onDone}
          >
            Done
          </button>
        </div>
      </div>
    </div>
  );
}

function DeviceRow({ device }: { device: PairedDevice }) {
  const remove = useAction();
  return (
    <div data-device={device.id} className="flex h-9 items-center gap-2.5 px-3 text-[13px]">
      <Smartphone size={15} className="shrink-0 text-ink-muted" />
      <span data-device-name className={`min-w-0 flex-1 truncate ${device.name === null ? "text-ink-faint" : ""}`}>
        {device.name ?? "Waiting for a device to scan"}
      </span>
      {remove.error !== null && (
        <span data-error className="truncate text-[12px] text-right-hand">
          {remove.error}
        </span>
      )}
      <span className="shrink-0 text-[12px] text-ink-faint">{seenText(device.lastSeenAt)}</span>
      <Tooltip content="Remove">
        <button
          type="button"
          aria-label={`Remove ${device.name ?? "pending device"}`}
          className="flex size-7 items-center justify-center rounded-md text-ink-muted hover:bg-bg-overlay hover:text-right-hand"
          onClick={() => void remove.run(() => invoke("api_revoke_device", { id: device.id }))}
        >
          <Trash2 size={14} />
        </button>
      </Tooltip>
    </div>
  );
}

// Shown only while the LAN setting is on: switching it off drops a pairing on display.
function Serving({ api }: { api: ApiInfo }) {
  const devices = useApiDevices().data ?? [];
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const pair = useAction();
  const address = lanAddress(api.lan);
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-1.5">
        <div className="flex items-center justify-between gap-3">
          <span data-lan-status className="min-w-0 truncate text-[13px] text-ink-muted">
            {address !== null ? `Serving at ${address}` : "Starting the network listener"}
          </span>
          <button
            type="button"
            data-pair
            disabled={api.lan.port === null}
            className="flex h-8 shrink-0 items-center rounded-lg border border-line px-3 text-[13px] font-medium hover:bg-bg-overlay disabled:opacity-40"
            onClick={() => void pair.run(async () => setPairing(await invoke<Pairing>("api_pair_device")))}
          >
            Pair a device
          </button>
        </div>
        <ErrorLine error={pair.error} />
      </div>
      {pairing && (
        <PairingPanel pairing={pairing} devices={devices} fingerprint={api.lan.fingerprint} onDone={() => setPairing(null)} />
      )}
      {devices.length > 0 && (
        <div data-devices className="divide-y divide-line rounded-xl border border-line bg-bg">
          {devices.map((device) => (
            <DeviceRow key={device.id} device={device} />
          ))}
        </div>
      )}
    </div>
  );
}

export function LanPane() {
  const info = useApiInfo();
  const toggle = useAction();
  if (!info.data) return null;
  const api = info.data;
  const on = api.lan.enabled;
  return (
    <div className="flex flex-col gap-4">
      <div className="flex h-12 items-center gap-3 rounded-xl border border-line bg-bg px-3">
        <span className="shrink-0 text-[13px] whitespace-nowrap">Serve on the local network</span>
        <span className="min-w-0 flex-1">
          {toggle.error !== null && (
            <span data-error title={toggle.error} className="line-clamp-2 text-right text-[12px] leading-tight break-all text-right-hand">
              {toggle.error}
            </span>
          )}
        </span>
        <Switch
          on={on}
          busy={toggle.busy}
          label="Serve on the local network"
          onPress={() => void toggle.run(() => invoke("api_set_lan", { on: !on }))}
        />
      </div>
      {on && <Serving api={api} />}
    </div>
  );
}
