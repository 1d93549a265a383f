import { useEffect, useState } from "react";
import { Check, Copy } from "lucide-react";
import { announce } from "../a11y/announce";

export const COPIED_MS = 1200;

// Copies `text` whole and says so for a while; a clipboard that refuses leaves the button as it was.
export function CopyButton(props: { text: string; label?: string; copiedMs?: number; className?: string }) {
  const [copied, setCopied] = useState(false);
  const copiedMs = props.copiedMs ?? COPIED_MS;
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), copiedMs);
    return () => window.clearTimeout(timer);
  }, [copied, copiedMs]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
    } catch {
      return; // the button keeps its normal text: nothing was copied
    }
    setCopied(true);
    announce("Copied");
  };

  return (
    <button
      type="button"
      data-copy={props.label ?? "Copy"}
      className={`flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-[12px] font-medium text-ink-muted hover:bg-bg-overlay hover:text-ink ${props.className ?? ""}`}
      onClick={() => void copy()}
    >
      {copied ? <Check size={13} className="text-brand" /> : <Copy size={13} />}
      {copied ? "Copied" : (props.label ?? "Copy")}
    </button>
  );
}
