import { useEffect, useState } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import { invoke, listen, startDragging, toggleMaximizeByTitleBar } from "../bridge";
import { isMac } from "../platform";

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    void listen<boolean>("window:maximized", setMaximized).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    invoke<boolean>("window_is_maximized").then(setMaximized, () => {});
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  return maximized;
}

// The window has no system frame: this bar moves it, and off the Mac it carries the buttons.
export function TitleBar({ title }: { title: string }) {
  const maximized = useMaximized();
  const buttons = !isMac();
  return (
    <header
      className="flex h-9 shrink-0 items-center justify-between bg-panel pl-3 text-[13px]"
      onMouseDown={(event) => {
        if (event.button === 0 && event.target === event.currentTarget) void startDragging();
      }}
      onDoubleClick={(event) => {
        if (event.target === event.currentTarget) void toggleMaximizeByTitleBar();
      }}
    >
      <span className="pointer-events-none font-medium">{title}</span>
      {buttons && (
        <div className="flex h-full">
          <WindowButton label="Minimize" command="window_minimize">
            <Minus size={14} />
          </WindowButton>
          <WindowButton label={maximized ? "Restore" : "Maximize"} command="window_toggle_maximize">
            {maximized ? <Copy size={12} /> : <Square size={12} />}
          </WindowButton>
          <WindowButton label="Close" command="window_close" danger>
            <X size={14} />
          </WindowButton>
        </div>
      )}
    </header>
  );
}

function WindowButton(props: { label: string; command: string; danger?: boolean; children: React.ReactNode }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      data-window-button={props.command}
      className={`flex w-11 items-center justify-center text-muted hover:text-ink ${
        props.danger ? "hover:bg-red-600" : "hover:bg-white/10"
      }`}
      onClick={() => invoke(props.command).catch((error) => console.error(error))}
    >
      {props.children}
    </button>
  );
}
