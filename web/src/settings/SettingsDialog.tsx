import { useEffect, useState, type ReactNode } from "react";
import { ScrollText, Shield, SquareTerminal, Wifi, type LucideIcon } from "lucide-react";
import { appVersion } from "../bridge";
import { CloseButton, ModalDialog } from "../components/ModalDialog";
import { ApiPane } from "./ApiPane";
import { LanPane } from "./LanPane";
import { LogsPane } from "./LogsPane";
import { PrivacyPane } from "./PrivacyPane";
import { useApiInfo } from "./queries";
import { SUPPORT_EMAIL } from "./settingsText";

export type PaneId = "api" | "lan" | "privacy" | "logs";

const PANES: { id: PaneId; label: string; icon: LucideIcon; blurb: ReactNode }[] = [
  {
    id: "api",
    label: "Local API",
    icon: SquareTerminal,
    blurb:
      "Scripts and AI assistants on this computer can import, fix notes and control playback. Only this machine can reach it; every request needs the token.",
  },
  {
    id: "lan",
    label: "Local network",
    icon: Wifi,
    blurb: "Let paired devices on your Wi-Fi reach vorneth, encrypted with a certificate only they trust.",
  },
  {
    id: "privacy",
    label: "Privacy",
    icon: Shield,
    blurb:
      "Your music never leaves this computer: no recordings, notes, titles or keys you play are ever sent. vorneth can send anonymous usage events so we learn what works and what breaks.",
  },
  {
    id: "logs",
    label: "Logs",
    icon: ScrollText,
    blurb: `vorneth keeps a week of logs on this computer. If something goes wrong, send the latest one to ${SUPPORT_EMAIL}.`,
  },
];

export function SettingsTab(props: { active: boolean; icon: LucideIcon; label: string; dot?: boolean; onSelect: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      data-settings-tab={props.label}
      aria-current={props.active ? "page" : undefined}
      data-press="none"
      className={`flex h-[34px] w-full items-center gap-2.5 rounded-lg px-2.5 text-left text-[13px] ${
        props.active ? "bg-bg-overlay font-medium text-ink" : "text-ink-muted hover:bg-bg-overlay/60 hover:text-ink"
      }`}
      onClick={props.onSelect}
    >
      <Icon size={15} className={props.active ? "text-brand" : ""} />
      <span className="flex-1">{props.label}</span>
      {props.dot && <span data-lan-dot className="size-1.5 rounded-full bg-left-hand" />}
    </button>
  );
}

export function SettingsPane(props: { title: string; blurb: ReactNode; onClose: () => void; children: ReactNode }) {
  return (
    <section data-settings-pane={props.title} className="flex min-w-0 flex-1 flex-col">
      <div className="flex items-start gap-4 px-6 pt-5 pb-4">
        <div className="flex-1">
          <h2 className="text-[15px] font-semibold tracking-[-0.01em]">{props.title}</h2>
          <p className="mt-1 text-[13px] leading-normal text-ink-muted">{props.blurb}</p>
        </div>
        <CloseButton onPress={props.onClose} />
      </div>
      <div className="flex-1 overflow-y-auto px-6 pb-6">{props.children}</div>
    </section>
  );
}

function PaneBody({ id }: { id: PaneId }) {
  switch (id) {
    case "api":
      return <ApiPane />;
    case "lan":
      return <LanPane />;
    case "privacy":
      return <PrivacyPane />;
    case "logs":
      return <LogsPane />;
  }
}

// Each opening starts on "Local API"; a pane's own state lasts while it is shown.
export type SettingsDialogProps = { onClose: () => void };

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  const [selected, setSelected] = useState<PaneId>("api");
  const [version, setVersion] = useState<string | null>(null);
  const lanOn = useApiInfo().data?.lan.enabled === true;

  useEffect(() => {
    let open = true;
    appVersion().then(
      (value) => open && setVersion(value),
      () => {}, // without a version the footer stays empty
    );
    return () => {
      open = false;
    };
  }, []);

  const pane = PANES.find((p) => p.id === selected)!;
  return (
    <ModalDialog label="Settings" className="h-[500px] w-[760px]" onClose={onClose}>
      <div className="flex min-h-0 flex-1">
        <nav aria-label="Settings sections" className="flex w-[196px] shrink-0 flex-col gap-0.5 border-r border-line bg-[oklch(0.16_0.01_285)] p-3">
          <p className="px-2.5 pt-1 pb-2 text-[11px] font-medium tracking-[0.06em] text-ink-faint uppercase">Settings</p>
          {PANES.map((p) => (
            <SettingsTab
              key={p.id}
              active={p.id === selected}
              icon={p.icon}
              label={p.label}
              dot={p.id === "lan" && lanOn}
              onSelect={() => setSelected(p.id)}
            />
          ))}
          <div className="flex-1" />
          <p data-app-version className="px-2.5 text-[11px] text-ink-faint">
            {version !== null && `vorneth ${version}`}
          </p>
        </nav>
        <SettingsPane key={pane.id} title={pane.label} blurb={pane.blurb} onClose={onClose}>
          <PaneBody id={pane.id} />
        </SettingsPane>
      </div>
    </ModalDialog>
  );
}
