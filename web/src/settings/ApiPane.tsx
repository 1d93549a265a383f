import { useState, type ReactNode } from "react";
import { Eye, EyeOff } from "lucide-react";
import { CopyButton } from "./CopyButton";
import { useApiInfo } from "./queries";
import { claudeCommand, maskedToken } from "./settingsText";

function Row(props: { label: string; value: string; children?: ReactNode }) {
  return (
    <div data-api-row={props.label} className="flex h-10 items-center gap-2 border-b border-line pr-1.5 pl-3 last:border-b-0">
      <span className="w-[76px] shrink-0 text-[13px] text-ink-muted">{props.label}</span>
      <span data-value className="min-w-0 flex-1 truncate font-mono text-[12px] text-ink">
        {props.value}
      </span>
      {props.children}
    </div>
  );
}

// How scripts and assistants on this computer reach the loopback API. The copies always carry the
// full token, whatever the pane shows.
export function ApiPane() {
  const info = useApiInfo();
  const [tokenShown, setTokenShown] = useState(false);
  if (info.data === undefined) return null;
  if (info.data === null) {
    return <p className="text-[13px] text-right-hand">The local API could not start. See the log for the reason.</p>;
  }
  const api = info.data;
  const command = claudeCommand(api);
  const shownCommand = claudeCommand(api, tokenShown ? "full" : "short");
  return (
    <div className="flex flex-col gap-5">
      <div className="rounded-xl border border-line bg-bg">
        <Row label="Base URL" value={api.baseUrl}>
          <CopyButton text={api.baseUrl} />
        </Row>
        <Row label="MCP URL" value={api.mcpUrl}>
          <CopyButton text={api.mcpUrl} />
        </Row>
        <Row label="Token" value={tokenShown ? api.token : maskedToken(api.token)}>
          <button
            type="button"
            aria-label={tokenShown ? "Hide token" : "Show token"}
            className="flex size-7 shrink-0 items-center justify-center rounded-md text-ink-muted hover:bg-bg-overlay hover:text-ink"
            onClick={() => setTokenShown((shown) => !shown)}
          >
            {tokenShown ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
          <CopyButton text={api.token} />
        </Row>
      </div>
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <span className="text-[13px] font-medium">Add to Claude Code</span>
          <CopyButton text={command} label="Copy command" />
        </div>
        <pre
          data-command
          className="rounded-lg border border-line bg-bg px-3 py-2.5 font-mono text-[11.5px] leading-relaxed break-all whitespace-pre-wrap text-ink-muted"
        >
          <span className="text-left-hand">claude</span>
          {shownCommand.slice("claude".length)}
        </pre>
        <p className="text-[12px] leading-normal text-ink-faint">
          Other clients: GET /v1/tools lists every tool; POST arguments to /v1/tools/&lt;name&gt; with the same header.
        </p>
      </div>
    </div>
  );
}
