import { invoke } from "../bridge";
import { useAction } from "./useAction";
import { ErrorLine } from "./ErrorLine";

export function LogsPane() {
  const action = useAction();
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex h-12 items-center justify-between rounded-xl border border-line bg-bg px-3">
        <span className="text-[13px]">Log folder</span>
        <button
          type="button"
          data-show-logs
          className="flex h-8 items-center rounded-lg border border-line px-3 text-[13px] font-medium hover:bg-bg-overlay"
          onClick={() => void action.run(() => invoke<string>("open_logs"))}
        >
          Show logs
        </button>
      </div>
      <ErrorLine error={action.error} />
    </div>
  );
}
