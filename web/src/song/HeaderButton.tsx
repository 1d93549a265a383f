import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { Tooltip } from "../components/Tooltip";

type ButtonExtras = Pick<ButtonHTMLAttributes<HTMLButtonElement>, "aria-haspopup" | "aria-expanded"> & { ref?: Ref<HTMLButtonElement> };

// A 32 px icon button of the song view's header, with its tooltip below. A menu's button passes
// its menu attributes in `button` and hides the tip while the menu is open.
export function HeaderButton(props: {
  tip: string;
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  data?: string;
  button?: ButtonExtras;
  tipSuppressed?: boolean;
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
        {...props.button}
      >
        {props.children}
      </button>
    </Tooltip>
  );
}
