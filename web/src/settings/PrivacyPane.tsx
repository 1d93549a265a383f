import { invoke } from "../bridge";
import { Switch } from "./Switch";
import { useTelemetryEnabled } from "./queries";
import { useAction } from "./useAction";
import { ErrorLine } from "./ErrorLine";

export function PrivacyPane() {
  const enabled = useTelemetryEnabled();
  const action = useAction();
  if (enabled.data === undefined) return null;
  const on = enabled.data;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-1.5">
        <div className="flex h-12 items-center justify-between rounded-xl border border-line bg-bg px-3">
          <span className="text-[13px]">Send anonymous usage events</span>
          <Switch
            on={on}
            busy={action.busy}
            label="Send anonymous usage events"
            onPress={() => void action.run(() => invoke("telemetry_set_enabled", { on: !on }))}
          />
        </div>
        <ErrorLine error={action.error} />
      </div>
      <p className="text-[12px] leading-normal text-ink-faint">
        What is sent: that the app opened, an import succeeded or failed and how long it took, a song was played and with
        which settings, and any crash, each under a random install id.
      </p>
    </div>
  );
}
