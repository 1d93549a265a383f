import { useEffect, useState } from "react";
import { invoke, listen } from "../bridge";

// The maximized flag: an event that arrives before the first answer wins, and nothing lands after
// the component has gone.
function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    let heard = false;
    void listen<boolean>("window:maximized", (value) => {
      if (gone) return;
      heard = true;
      setMaximized(value);
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    invoke<boolean>("window_is_maximized").then(
      (value) => {
        if (!gone && !heard) setMaximized(value);
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  return maximized;
}

const stroke = { fill: "none", stroke: "currentColor", strokeWidth: 1, shapeRendering: "crispEdges" as const };

function WindowButton(props: { label: string; command: string; close?: boolean; children: React.ReactNode }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      data-window-button={props.command}
      data-press="none"
      className={`flex h-full w-[46px] items-center justify-center text-ink-muted focus-visible:outline-offset-[-2px] ${
        props.close ? "hover:bg-[#e81123] hover:text-white" : "hover:bg-bg-overlay hover:text-ink"
      }`}
      onClick={() => invoke(props.command).catch((error) => console.error(error))}
    >
      <svg width={10} height={10} viewBox="0 0 10 10" aria-hidden>
        {props.children}
      </svg>
    </button>
  );
}

// Whatever precedes them in a header, the buttons end it.
export function WindowButtons() {
  const maximized = useMaximized();
  return (
    <div data-window-buttons className="ml-auto flex h-full shrink-0 items-center">
      <div className="mr-2 h-5 w-px bg-line" />
      <WindowButton label="Minimize" command="window_minimize">
        <path d="M0 5.5H10" {...stroke} />
      </WindowButton>
      <WindowButton label={maximized ? "Restore" : "Maximize"} command="window_toggle_maximize">
        {maximized ? (
          <>
            <rect x={0.5} y={2.5} width={7} height={7} {...stroke} />
            <path d="M2.5 2.5V0.5H9.5V7.5H7.5" {...stroke} />
          </>
        ) : (
          <rect x={0.5} y={0.5} width={9} height={9} {...stroke} />
        )}
      </WindowButton>
      <WindowButton label="Close" command="window_close" close>
        <path d="M0 0L10 10M10 0L0 10" fill="none" stroke="currentColor" strokeWidth={1} />
      </WindowButton>
    </div>
  );
}
