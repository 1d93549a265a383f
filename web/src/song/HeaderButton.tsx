import type { ReactNode } from "react";
import { Tooltip } from "../components/Tooltip";

// A 32 px icon button of the song view's header, with its tooltip below.
export function HeaderButton(props: {
  tip: string;
  tipSuppressed?: boolean;
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  data?: string;
}) {
  return (
    <Tooltip content={props.tip} placement="bottom" suppressed={props.tipSuppressed}>
      <button
        type="button"
        aria-label={props.label}
        data-header-button={props.data}
        disabled={props.disabled}
        className="flex size-8 items-center justify-center rounded-lg text-ink-muted hover:bg-bg-overlay hover:text-ink disabled:pointer-events-none disabled:opacity-30"
        onClick={props.onClick}
      >
        {props.children}
      </button>
    </Tooltip>
  );
}
