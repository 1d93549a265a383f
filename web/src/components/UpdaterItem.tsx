import { useEffect, type ReactNode } from "react";
import { Check, Download, Sparkles } from "lucide-react";
import { errorText, invoke } from "../bridge";
import { installTip, useUpdater } from "../updater";
import { Tooltip } from "./Tooltip";

export const UPDATER_NOTICE_MS = 6000;

const ITEM = "flex h-8 items-center gap-1.5 whitespace-nowrap rounded-lg px-2.5 text-[13px]";

function Label({ children }: { children: ReactNode }) {
  return (
    <span data-updater-item className={`${ITEM} text-ink-muted`}>
      {children}
    </span>
  );
}

// The updater's phase in the library header. "Updated to", "Up to date" and "failed" notices
// hide themselves after a while.
export function UpdaterItem() {
  const { phase, updatedTo, dismissed, dismissUpdater, clearUpdatedTo } = useUpdater();
  const justUpdated = phase.kind === "idle" && updatedTo !== null;
  const notice = (phase.kind === "upToDate" || phase.kind === "failed") && !dismissed;

  useEffect(() => {
    if (!justUpdated && !notice) return;
    const timer = window.setTimeout(() => (justUpdated ? clearUpdatedTo() : dismissUpdater()), UPDATER_NOTICE_MS);
    return () => window.clearTimeout(timer);
  }, [justUpdated, notice, clearUpdatedTo, dismissUpdater]);

  if (justUpdated) {
    return (
      <button type="button" data-updater-item className={`${ITEM} text-left-hand hover:bg-bg-overlay`} onClick={clearUpdatedTo}>
        <Sparkles size={14} />
        Updated to v{updatedTo}
      </button>
    );
  }
  switch (phase.kind) {
    case "ready":
      return (
        <Tooltip
          placement="bottom"
          content={installTip(phase.canInstallSilently)}
        >
          <button
            type="button"
            data-updater-item
            className={`${ITEM} font-medium text-brand hover:bg-bg-overlay`}
            onClick={() => invoke("updater_install").catch((error) => console.error(errorText(error)))}
          >
            <Download size={14} />
            Update to v{phase.version}
          </button>
        </Tooltip>
      );
    case "downloading":
      return (
        <Label>
          <Download size={14} />
          Downloading v{phase.version}
        </Label>
      );
    case "checking":
      return <Label>Checking for updates</Label>;
    case "upToDate":
      return dismissed ? null : (
        <Label>
          <Check size={14} />
          Up to date
        </Label>
      );
    case "failed":
      return dismissed ? null : (
        <Tooltip placement="bottom" content={phase.message}>
          <Label>Update check failed</Label>
        </Tooltip>
      );
    default:
      return null;
  }
}
