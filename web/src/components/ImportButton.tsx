import { useRef, useState } from "react";
import { Plus } from "lucide-react";
import { errorText, invoke } from "../bridge";
import { useDragDrop } from "../useDragDrop";
import { ImportDialog } from "./ImportDialog";

// Imports every dropped path, one command each and in the drop's order; the page never looks at
// the file's type. The first failure opens the dialog with its text, unless it is open already.
export async function importDropped(paths: readonly string[], onFailure: (error: string) => void): Promise<void> {
  for (const path of paths) {
    try {
      await invoke<string>("import_file", { path });
    } catch (error) {
      onFailure(errorText(error));
    }
  }
}

export function ImportButton() {
  const [dialog, setDialog] = useState<{ error: string | null } | null>(null);
  const open = useRef(false);
  open.current = dialog !== null;

  useDragDrop((event) => {
    if (event.type !== "drop") return;
    void importDropped(event.paths, (error) => {
      if (!open.current) {
        open.current = true;
        setDialog({ error });
      }
    });
  });

  return (
    <>
      <button
        type="button"
        data-import-button
        className="flex h-8 items-center gap-1.5 rounded-lg bg-brand px-3 text-[13px] font-semibold text-bg hover:brightness-110"
        onClick={() => setDialog({ error: null })}
      >
        <Plus size={14} strokeWidth={2.25} />
        Import
      </button>
      {dialog && <ImportDialog initialError={dialog.error} onClose={() => setDialog(null)} />}
    </>
  );
}
