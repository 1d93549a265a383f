import { useEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { useFocusTrap } from "../a11y/useFocusTrap";

// A modal over a dimmed, blurred window. Escape closes it, and so does a press that starts on
// the backdrop itself: a press inside the dialog that ends outside keeps it open. It holds the
// focus while it shows and gives it back to what opened it.
export function ModalDialog(props: { label: string; className?: string; onClose: () => void; children: ReactNode }) {
  const { onClose } = props;
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return createPortal(
    <div
      data-backdrop
      className="fixed inset-0 z-40 flex items-center justify-center bg-bg/70 backdrop-blur-[8px]"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        className={`flex max-h-[85vh] max-w-[calc(100vw-48px)] flex-col overflow-hidden rounded-2xl outline-none border border-line bg-bg-raised shadow-[0_30px_80px_rgb(0_0_0/0.6)] ${props.className ?? ""}`}
      >
        {props.children}
      </div>
    </div>,
    document.body,
  );
}

export function CloseButton({ onPress }: { onPress: () => void }) {
  return (
    <button
      type="button"
      aria-label="Close"
      className="flex size-7 items-center justify-center rounded-md text-ink-muted hover:bg-bg-overlay hover:text-ink"
      onClick={onPress}
    >
      <X size={16} />
    </button>
  );
}
