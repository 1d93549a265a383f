import { useEffect, useRef, useState } from "react";
import { AudioWaveform, CornerDownLeft, FileMusic, Link } from "lucide-react";
import { errorText, invoke, openFileDialog, type FileFilter } from "../bridge";
import { useDragDrop } from "../useDragDrop";
import { CloseButton, ModalDialog } from "./ModalDialog";

export const IMPORT_FILTERS: FileFilter[] = [
  { name: "Audio or MIDI", extensions: ["mp3", "m4a", "aac", "wav", "flac", "ogg", "mp4", "mid", "midi"] },
  { name: "Audio", extensions: ["mp3", "m4a", "aac", "wav", "flac", "ogg", "mp4"] },
  { name: "MIDI", extensions: ["mid", "midi"] },
];

const LISTED_EXTENSIONS = "mp3 m4a aac wav flac ogg mp4 mid";

// Lights the drop area while files are dragged over the window.
function useDraggingOver(): boolean {
  const [over, setOver] = useState(false);
  useDragDrop((event) => setOver(event.type === "enter" || event.type === "over"));
  return over;
}

export function ImportDialog({ initialError, onClose }: { initialError: string | null; onClose: () => void }) {
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(initialError);
  const draggingOver = useDraggingOver();
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const importCommand = async (command: string, args: Record<string, unknown>) => {
    setError(null);
    try {
      await invoke<string>(command, args);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const browse = async () => {
    const path = await openFileDialog({ filters: IMPORT_FILTERS });
    if (path) await importCommand("import_file", { path });
  };

  const trimmed = link.trim();
  const submit = () => {
    if (trimmed) void importCommand("import_url", { url: trimmed });
  };

  return (
    <ModalDialog label="Add to your library" className="w-[520px]" onClose={onClose}>
      <div className="flex items-start justify-between px-6 pt-5 pb-4">
        <div>
          <h2 className="text-[15px] font-semibold tracking-[-0.01em]">Add to your library</h2>
          <p className="mt-1 text-[13px] text-ink-muted">A recording or a link; vorneth transcribes the piano.</p>
        </div>
        <CloseButton onPress={onClose} />
      </div>
      <div className="flex flex-col gap-4 overflow-y-auto px-6 pb-6">
        <button
          type="button"
          data-drop-area
          data-dragging-over={draggingOver || undefined}
          data-press="none"
          className={`flex h-[168px] shrink-0 flex-col items-center justify-center gap-3 rounded-xl border border-dashed bg-[oklch(0.16_0.01_285)] ${
            draggingOver ? "border-left-hand" : "border-[oklch(0.38_0.016_285)] hover:border-ink-faint"
          }`}
          onClick={() => void browse()}
        >
          <span className="flex gap-3">
            <FileMusic size={26} strokeWidth={1.5} className="text-left-hand" />
            <AudioWaveform size={26} strokeWidth={1.5} className="text-right-hand" />
          </span>
          <span className="text-[14px] font-medium text-ink">Drop an audio or MIDI file</span>
          <span className="text-[12px] text-ink-faint">
            or <span className="text-ink-muted underline underline-offset-2">browse</span> · {LISTED_EXTENSIONS}
          </span>
        </button>
        <div className="flex items-center gap-3 text-[12px] text-ink-faint">
          <div className="h-px flex-1 bg-line" />
          or paste a link
          <div className="h-px flex-1 bg-line" />
        </div>
        <form
          className="flex h-11 items-center gap-2 rounded-xl border border-line bg-bg pr-1.5 pl-3 focus-within:border-brand focus-within:shadow-[0_0_0_3px_oklch(70%_0.19_300/0.18)]"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <Link size={15} className="shrink-0 text-ink-faint" />
          <input
            ref={input}
            data-link-input
            aria-label="Link to a recording"
            value={link}
            spellCheck={false}
            placeholder="https://www.youtube.com/watch?v=..."
            className="h-full min-w-0 flex-1 bg-transparent text-[13.5px] text-ink outline-none placeholder:text-ink-faint"
            onChange={(event) => setLink(event.target.value)}
          />
          <button
            type="submit"
            disabled={!trimmed}
            className="flex h-8 items-center gap-1.5 rounded-lg bg-brand px-3 text-[13px] font-semibold text-bg disabled:opacity-40"
          >
            Transcribe
            <CornerDownLeft size={13} />
          </button>
        </form>
        {error && (
          <p data-import-error role="alert" className="text-[12px] leading-normal text-right-hand">
            {error}
          </p>
        )}
      </div>
    </ModalDialog>
  );
}
