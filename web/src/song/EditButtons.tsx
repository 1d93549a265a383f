import { AlignEndHorizontal, Hand, Trash2 } from "lucide-react";
import { HeaderButton } from "./HeaderButton";
import { alignSelected, deleteSelected, setHandOfSelected } from "./edits";
import { useSelectionStore } from "./selectionStore";

// How many notes are selected; kept in place, unseen, while none is, unless `collapsed` (a narrow
// header) gives its room away.
export function SelectionCount({ collapsed = false }: { collapsed?: boolean }) {
  const count = useSelectionStore((s) => s.selected.size);
  return (
    <span
      data-selection-count={count}
      aria-hidden={count === 0}
      className={`flex h-5 min-w-5 items-center justify-center rounded-full bg-select px-1.5 text-[12px] font-semibold text-bg tabular-nums ${count > 0 ? "" : collapsed ? "hidden" : "invisible"}`}
    >
      {count}
    </span>
  );
}

// The header's edit buttons: how many notes are selected, and what can be done to them.
export function EditButtons({ songId }: { songId: string }) {
  const count = useSelectionStore((s) => s.selected.size);
  return (
    <div data-edit-buttons className="flex items-center gap-[14px]">
      <SelectionCount />
      <HeaderButton
        tip="Assign to left hand (L)"
        label="Assign to left hand"
        disabled={count === 0}
        onClick={() => setHandOfSelected(songId, true)}
        data="left-hand"
      >
        <Hand size={16} className="-scale-x-100 text-left-hand" />
      </HeaderButton>
      <HeaderButton
        tip="Assign to right hand (R)"
        label="Assign to right hand"
        disabled={count === 0}
        onClick={() => setHandOfSelected(songId, false)}
        data="right-hand"
      >
        <Hand size={16} className="text-right-hand" />
      </HeaderButton>
      <HeaderButton
        tip="Start all selected notes together (A)"
        label="Align onsets"
        disabled={count < 2}
        onClick={() => alignSelected(songId)}
        data="align"
      >
        <AlignEndHorizontal size={16} />
      </HeaderButton>
      <HeaderButton tip="Delete (backspace)" label="Delete selected notes" disabled={count === 0} onClick={() => deleteSelected(songId)} data="delete">
        <Trash2 size={16} />
      </HeaderButton>
    </div>
  );
}
