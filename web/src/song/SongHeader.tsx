import { useEffect, useRef, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import {
  AlignEndHorizontal,
  Cable,
  ChevronDown,
  ChevronLeft,
  Disc,
  Ellipsis,
  FileDown,
  Hand,
  Mic,
  Pause,
  Piano,
  Play,
  Redo2,
  RotateCcw,
  Sparkles,
  Trash2,
  Undo2,
} from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { invoke, saveFileDialog } from "../bridge";
import { isMac } from "../platform";
import { Tooltip } from "../components/Tooltip";
import { NARROW_HEADER, useMediaQuery } from "../components/useMediaQuery";
import { WindowButtons } from "../components/WindowButtons";
import { dragRegion } from "../screens/TitleBar";
import { SPEEDS, exportFileName, isMissingCommand, micTooltip, midiSelected, midiTooltip, speedLabel, type MicStatus } from "./controls";
import { EditButtons, SelectionCount } from "./EditButtons";
import { alignSelected, deleteSelected, redoLast, setHandOfSelected, undoLast } from "./edits";
import { HeaderButton } from "./HeaderButton";
import { useSelectionStore } from "./selectionStore";
import { restart, setFingering, setFluid, setSource, setSpeed, togglePlay, usePlayerStore } from "./playerStore";
import { useMenu } from "./useMenu";

function Transport({ withRestart }: { withRestart: boolean }) {
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  return (
    <>
      {withRestart && (
        <HeaderButton tip="Restart (R)" label="Restart" onClick={restart} data="restart">
          <RotateCcw size={16} />
        </HeaderButton>
      )}
      <Tooltip content={isPlaying ? "Pause (space)" : "Play (space)"} placement="bottom">
        <button
          type="button"
          aria-label={isPlaying ? "Pause" : "Play"}
          data-play
          className="flex size-[38px] items-center justify-center rounded-full bg-ink text-bg hover:brightness-90"
          onClick={togglePlay}
        >
          {isPlaying ? <Pause size={17} fill="currentColor" /> : <Play size={17} fill="currentColor" className="ml-0.5" />}
        </button>
      </Tooltip>
    </>
  );
}

// A drop-down never runs past the window's bottom edge (a zoomed page is short): it scrolls instead.
const dropDown =
  "absolute top-full right-0 z-30 mt-1.5 max-h-[calc(100vh-64px)] overflow-y-auto rounded-xl border border-line bg-bg-raised py-1 shadow-lg";

function SpeedMenu() {
  const speed = usePlayerStore((s) => s.speed);
  const menu = useMenu();
  return (
    <div {...menu.containerProps} className="relative" data-speed-menu={menu.open ? "open" : "closed"}>
      <Tooltip content="Playback speed" placement="bottom" suppressed={menu.open}>
        <button
          type="button"
          data-speed-button
          aria-label={`Playback speed ${speedLabel(speed)}`}
          {...menu.buttonProps}
          className="flex h-8 items-center gap-1 rounded-lg px-2 text-[13px] text-ink-muted tabular-nums hover:bg-bg-overlay hover:text-ink"
          onClick={menu.toggle}
        >
          {speedLabel(speed)}
          <ChevronDown size={12} className="text-ink-faint" />
        </button>
      </Tooltip>
      {menu.open && (
        <div className={`${dropDown} w-24`} role="menu" aria-label="Playback speed">
          {SPEEDS.map((value) => (
            <button
              key={value}
              type="button"
              role="menuitemradio"
              aria-checked={value === speed}
              data-speed={value}
              data-current={value === speed || undefined}
              className={`block w-full px-3 py-1.5 text-left text-[13px] tabular-nums hover:bg-bg-overlay focus-visible:bg-bg-overlay focus-visible:outline-offset-[-2px] ${value === speed ? "text-ink" : "text-ink-muted"}`}
              onClick={() => {
                setSpeed(value);
                menu.close();
              }}
            >
              {speedLabel(value)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const NO_INPUTS: string[] = [];
const MIC_OFF: MicStatus = { on: false, device: null, error: null };

// Missing input commands (a build without live input) leave the switch where the page can show it.
function sendMic(on: boolean): void {
  invoke("set_mic", { on }).catch((error) => {
    if (!isMissingCommand(error)) throw error;
  });
}

// The live input: the microphone goes on while no MIDI keyboard is connected, until the learner
// picks one by hand. Lives with the header, whether the selector shows there or in "More".
function useInputChoice() {
  const inputs = useQuery({ queryKey: ["midi-inputs"], queryFn: () => invoke<{ connected: string[] }>("list_midi_inputs") });
  const micQuery = useQuery({ queryKey: ["mic"], queryFn: () => invoke<MicStatus>("mic_state") });
  const connected = inputs.data?.connected ?? NO_INPUTS;
  const mic = micQuery.data ?? MIC_OFF;
  const noMidi = connected.length === 0;
  // Chosen by hand: the automatic choice stays out of it while the view is open.
  const manual = useRef(false);
  useEffect(() => {
    if (!manual.current) sendMic(noMidi);
  }, [noMidi]);
  const choose = (on: boolean) => {
    manual.current = true;
    sendMic(on);
  };
  return { connected, mic, noMidi, choose };
}

type InputChoice = ReturnType<typeof useInputChoice>;

function InputSelector({ input }: { input: InputChoice }) {
  const { connected, mic, choose } = input;
  const pill = (selected: boolean) =>
    `flex h-full items-center gap-1.5 rounded-full px-2.5 text-[12px] font-medium ${selected ? "bg-bg-overlay text-ink" : "text-ink-faint hover:text-ink-muted"}`;
  const micColour = mic.on ? (mic.error ? "text-right-hand" : "text-left-hand") : "text-ink-faint";
  const midi = midiSelected(connected, mic);
  return (
    <div className="flex h-8 items-center rounded-full bg-bg-raised p-[3px]" data-input-selector role="group" aria-label="Input">
      <Tooltip content={midiTooltip(connected)} placement="bottom" className="h-full">
        <button type="button" data-input="midi" aria-pressed={midi} className={pill(midi)} onClick={() => choose(false)}>
          <Cable size={14} className={midi ? "text-left-hand" : "text-ink-faint"} />
          MIDI
        </button>
      </Tooltip>
      <Tooltip content={micTooltip(mic)} placement="bottom" className="h-full">
        <button type="button" data-input="mic" aria-pressed={mic.on} className={pill(mic.on)} onClick={() => choose(true)}>
          <Mic size={14} className={micColour} />
          Microphone
        </button>
      </Tooltip>
    </div>
  );
}

type RowRole = "menuitem" | "menuitemradio" | "menuitemcheckbox";

// A switch or a choice says so with its checked state; its "On"/"Off" hint is for the eye.
function MenuRow(props: {
  icon: LucideIcon;
  text: string;
  hint?: string;
  disabled?: boolean;
  onClick: () => void;
  data?: string;
  role?: RowRole;
  checked?: boolean;
  iconClass?: string;
}) {
  const Icon = props.icon;
  const role = props.role ?? "menuitem";
  return (
    <button
      type="button"
      role={role}
      aria-checked={role === "menuitem" ? undefined : props.checked === true}
      data-menu-row={props.data ?? props.text}
      disabled={props.disabled}
      className="flex w-full items-center gap-2.5 px-3 py-1.5 text-left text-[14px] text-ink hover:bg-bg-overlay focus-visible:bg-bg-overlay focus-visible:outline-offset-[-2px] disabled:pointer-events-none disabled:opacity-40"
      onClick={props.onClick}
    >
      <Icon size={15} className={`shrink-0 ${props.iconClass ?? "text-ink-muted"}`} />
      <span className="flex-1">{props.text}</span>
      {props.hint && (
        <span className="text-[12px] text-ink-faint" aria-hidden={role !== "menuitem"}>
          {props.hint}
        </span>
      )}
    </button>
  );
}

const Divider = () => <div role="separator" className="my-1 h-px bg-bg-overlay" />;

// On a narrow page the edit buttons and the input selector live here, as rows.
function MovedRows({ songId, input }: { songId: string; input: InputChoice }) {
  const count = useSelectionStore((s) => s.selected.size);
  return (
    <>
      <MenuRow icon={RotateCcw} text="Restart" hint="R" onClick={restart} />
      <Divider />
      <MenuRow
        icon={Hand}
        iconClass="-scale-x-100 text-left-hand"
        text="Assign to left hand"
        hint="L"
        disabled={count === 0}
        onClick={() => setHandOfSelected(songId, true)}
      />
      <MenuRow icon={Hand} iconClass="text-right-hand" text="Assign to right hand" hint="R" disabled={count === 0} onClick={() => setHandOfSelected(songId, false)} />
      <MenuRow icon={AlignEndHorizontal} text="Align onsets" hint="A" disabled={count < 2} onClick={() => alignSelected(songId)} />
      <MenuRow icon={Trash2} text="Delete selected notes" hint="Del" disabled={count === 0} onClick={() => deleteSelected(songId)} />
      <Divider />
      <MenuRow icon={Cable} text="MIDI keyboard" role="menuitemradio" checked={!input.mic.on} onClick={() => input.choose(false)} data="midi" />
      <MenuRow icon={Mic} text="Microphone" role="menuitemradio" checked={input.mic.on} onClick={() => input.choose(true)} data="mic" />
      <Divider />
    </>
  );
}

function MoreMenu(props: { songId: string; title: string; hasRecording: boolean; moved: ReactNode }) {
  const { songId, title, hasRecording } = props;
  const menu = useMenu();
  const source = usePlayerStore((s) => s.source);
  const fluid = usePlayerStore((s) => s.fluid);
  const fingering = usePlayerStore((s) => s.fingering);
  const edits = useQuery({
    queryKey: ["edit-state", songId],
    queryFn: () => invoke<{ canUndo: boolean; canRedo: boolean }>("edit_state", { id: songId }),
  });
  const mac = isMac();
  const exportMidi = async () => {
    menu.close();
    const path = await saveFileDialog({ defaultPath: exportFileName(title), filters: [{ name: "MIDI", extensions: ["mid"] }] });
    if (path) await invoke("export_midi", { id: songId, path });
  };
  return (
    <div {...menu.containerProps} className="relative" data-more-menu={menu.open ? "open" : "closed"}>
      <HeaderButton tip="More" label="More" onClick={menu.toggle} data="more" button={menu.buttonProps} tipSuppressed={menu.open}>
        <Ellipsis size={16} />
      </HeaderButton>
      {menu.open && (
        <div className={`${dropDown} w-56`} role="menu" aria-label="More">
          {props.moved}
          <MenuRow icon={Undo2} text="Undo" hint={mac ? "⌘Z" : "Ctrl+Z"} disabled={!edits.data?.canUndo} onClick={() => undoLast(songId)} />
          <MenuRow icon={Redo2} text="Redo" hint={mac ? "⇧⌘Z" : "Ctrl+Shift+Z"} disabled={!edits.data?.canRedo} onClick={() => redoLast(songId)} />
          {hasRecording && (
            <>
              <Divider />
              <MenuRow icon={Piano} text="Piano" role="menuitemradio" checked={source === "piano"} hint={source === "piano" ? "On" : undefined} onClick={() => setSource("piano")} />
              <MenuRow
                icon={Disc}
                text="Original recording"
                role="menuitemradio"
                checked={source === "recording"}
                hint={source === "recording" ? "On" : undefined}
                onClick={() => setSource("recording")}
              />
            </>
          )}
          <Divider />
          <MenuRow icon={Sparkles} text="Fluid effect" role="menuitemcheckbox" checked={fluid} hint={fluid ? "On" : "Off"} onClick={() => setFluid(!fluid)} />
          <MenuRow
            icon={Hand}
            text="Finger numbers"
            role="menuitemcheckbox"
            checked={fingering}
            hint={fingering ? "On" : "Off"}
            onClick={() => setFingering(!fingering)}
          />
          <Divider />
          <MenuRow icon={FileDown} text="Export MIDI" onClick={() => void exportMidi()} />
        </div>
      )}
    </div>
  );
}

// The header is the window's title bar; its title is the screen's one heading. A narrow page
// (zoomed, or a small window) keeps the transport and moves the rest into "More".
export function SongHeader(props: { songId: string; title: string; hasRecording: boolean; onBack: () => void }) {
  const mac = isMac();
  const narrow = useMediaQuery(NARROW_HEADER);
  const input = useInputChoice();
  return (
    <header
      {...dragRegion}
      data-narrow={narrow || undefined}
      className={`relative z-20 grid h-14 shrink-0 grid-cols-[minmax(0,1fr)_auto_minmax(max-content,1fr)] items-center border-b border-bg-overlay ${mac ? "pr-[14px] pl-[88px]" : "pl-4"}`}
      style={{ background: "oklch(0.17 0.012 285)" }}
    >
      <div className={`flex max-w-full min-w-0 items-center gap-2 justify-self-start ${narrow ? "pr-2" : "pr-4"}`}>
        <HeaderButton tip="Back to library" label="Back to library" onClick={props.onBack} data="back">
          <ChevronLeft size={17} />
        </HeaderButton>
        <h1 data-song-title className="truncate text-[13.5px] font-medium">
          {props.title}
        </h1>
      </div>
      {/* Centred on the header while the right group leaves room for that; pushed left by it otherwise. */}
      <div className="flex items-center gap-2">
        <Transport withRestart={!narrow} />
        <SpeedMenu />
      </div>
      <div className={`flex h-full items-center justify-self-end ${narrow ? "gap-2 pl-2" : "gap-[14px] pl-4"}`}>
        {narrow ? (
          <SelectionCount collapsed />
        ) : (
          <>
            <EditButtons songId={props.songId} />
            <div className="h-[22px] w-px bg-bg-overlay" />
            <InputSelector input={input} />
          </>
        )}
        <MoreMenu
          songId={props.songId}
          title={props.title}
          hasRecording={props.hasRecording}
          moved={narrow ? <MovedRows songId={props.songId} input={input} /> : null}
        />
        {!mac && <WindowButtons />}
      </div>
    </header>
  );
}
