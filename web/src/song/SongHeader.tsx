import { useEffect, useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import { Cable, ChevronDown, ChevronLeft, Disc, Ellipsis, FileDown, Hand, Mic, Pause, Piano, Play, Redo2, RotateCcw, Sparkles, Undo2 } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { invoke, saveFileDialog } from "../bridge";
import { isMac } from "../platform";
import { Tooltip } from "../components/Tooltip";
import { WindowButtons } from "../components/WindowButtons";
import { dragRegion } from "../screens/TitleBar";
import { SPEEDS, exportFileName, isMissingCommand, micTooltip, midiSelected, midiTooltip, speedLabel, type MicStatus } from "./controls";
import { EditButtons } from "./EditButtons";
import { redoLast, undoLast } from "./edits";
import { HeaderButton } from "./HeaderButton";
import { restart, seekTo, setFingering, setFluid, setSource, setSpeed, togglePlay, usePlayerStore } from "./playerStore";
import { useMenu } from "./useMenu";

function Transport() {
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  return (
    <>
      <HeaderButton tip="Restart (R)" label="Restart" onClick={restart} data="restart">
        <RotateCcw size={16} />
      </HeaderButton>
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

const dropDown = "absolute top-full right-0 z-30 mt-1.5 rounded-xl border border-line bg-bg-raised py-1 shadow-lg";

function SpeedMenu() {
  const speed = usePlayerStore((s) => s.speed);
  const menu = useMenu();
  return (
    <div ref={menu.container} className="relative" data-speed-menu={menu.open ? "open" : "closed"}>
      <Tooltip content="Playback speed" placement="bottom" suppressed={menu.open}>
        <button
          type="button"
          data-speed-button
          className="flex h-8 items-center gap-1 rounded-lg px-2 text-[13px] text-ink-muted tabular-nums hover:bg-bg-overlay hover:text-ink"
          onClick={menu.toggle}
        >
          {speedLabel(speed)}
          <ChevronDown size={12} className="text-ink-faint" />
        </button>
      </Tooltip>
      {menu.open && (
        <div className={`${dropDown} w-24`} role="menu">
          {SPEEDS.map((value) => (
            <button
              key={value}
              type="button"
              role="menuitem"
              data-speed={value}
              data-current={value === speed || undefined}
              className={`block w-full px-3 py-1.5 text-left text-[13px] tabular-nums hover:bg-bg-overlay ${value === speed ? "text-ink" : "text-ink-muted"}`}
              onClick={() => {
                setSpeed(value);
                menu.setOpen(false);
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

function InputSelector() {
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
  const pill = (selected: boolean) =>
    `flex h-full items-center gap-1.5 rounded-full px-2.5 text-[12px] font-medium ${selected ? "bg-bg-overlay text-ink" : "text-ink-faint hover:text-ink-muted"}`;
  const micColour = mic.on ? (mic.error ? "text-right-hand" : "text-left-hand") : "text-ink-faint";
  const midi = midiSelected(connected, mic);
  return (
    <div className="flex h-8 items-center rounded-full bg-bg-raised p-[3px]" data-input-selector>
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

function MenuRow(props: { icon: LucideIcon; text: string; hint?: string; disabled?: boolean; onClick: () => void; data?: string }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      role="menuitem"
      data-menu-row={props.data ?? props.text}
      disabled={props.disabled}
      className="flex w-full items-center gap-2.5 px-3 py-1.5 text-left text-[14px] text-ink hover:bg-bg-overlay disabled:pointer-events-none disabled:opacity-40"
      onClick={props.onClick}
    >
      <Icon size={15} className="shrink-0 text-ink-muted" />
      <span className="flex-1">{props.text}</span>
      {props.hint && <span className="text-[12px] text-ink-faint">{props.hint}</span>}
    </button>
  );
}

const Divider = () => <div className="my-1 h-px bg-bg-overlay" />;

function MoreMenu({ songId, title, hasRecording }: { songId: string; title: string; hasRecording: boolean }) {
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
    menu.setOpen(false);
    const path = await saveFileDialog({ defaultPath: exportFileName(title), filters: [{ name: "MIDI", extensions: ["mid"] }] });
    if (path) await invoke("export_midi", { id: songId, path });
  };
  return (
    <div ref={menu.container} className="relative" data-more-menu={menu.open ? "open" : "closed"}>
      <HeaderButton tip="More" tipSuppressed={menu.open} label="More" onClick={menu.toggle} data="more">
        <Ellipsis size={16} />
      </HeaderButton>
      {menu.open && (
        <div className={`${dropDown} w-56`} role="menu">
          <MenuRow icon={Undo2} text="Undo" hint={mac ? "⌘Z" : "Ctrl+Z"} disabled={!edits.data?.canUndo} onClick={() => undoLast(songId)} />
          <MenuRow icon={Redo2} text="Redo" hint={mac ? "⇧⌘Z" : "Ctrl+Shift+Z"} disabled={!edits.data?.canRedo} onClick={() => redoLast(songId)} />
          {hasRecording && (
            <>
              <Divider />
              <MenuRow icon={Piano} text="Piano" hint={source === "piano" ? "On" : undefined} onClick={() => setSource("piano")} />
              <MenuRow
                icon={Disc}
                text="Original recording"
                hint={source === "recording" ? "On" : undefined}
                onClick={() => setSource("recording")}
              />
            </>
          )}
          <Divider />
          <MenuRow icon={Sparkles} text="Fluid effect" hint={fluid ? "On" : "Off"} onClick={() => setFluid(!fluid)} />
          <MenuRow icon={Hand} text="Finger numbers" hint={fingering ? "On" : "Off"} onClick={() => setFingering(!fingering)} />
          <Divider />
          <MenuRow icon={FileDown} text="Export MIDI" onClick={() => void exportMidi()} />
        </div>
      )}
    </div>
  );
}

// The fill follows the clock once per frame without re-rendering anything.
function SeekBar() {
  const fill = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let shown = -1;
    let frame = 0;
    const step = () => {
      frame = requestAnimationFrame(step);
      const { currentTime, duration } = usePlayerStore.getState();
      const percent = duration > 0 ? (currentTime / duration) * 100 : 0;
      if (percent !== shown && fill.current) {
        fill.current.style.width = `${percent}%`;
        shown = percent;
      }
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);
  const seekAt = (event: React.PointerEvent<HTMLDivElement>) => {
    const bounds = event.currentTarget.getBoundingClientRect();
    if (bounds.width <= 0) return;
    seekTo(((event.clientX - bounds.left) / bounds.width) * usePlayerStore.getState().duration);
  };
  return (
    <div
      data-seek-bar
      className="group relative h-2 shrink-0 cursor-pointer"
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture?.(event.pointerId);
        seekAt(event);
      }}
      onPointerMove={(event) => {
        if (event.buttons & 1) seekAt(event);
      }}
    >
      <div className="absolute inset-x-0 top-0 h-0.5 bg-bg-raised transition-[height] group-hover:h-1">
        <div ref={fill} data-seek-fill className="h-full bg-brand" style={{ width: "0%" }} />
      </div>
    </div>
  );
}

export function SongHeader(props: { songId: string; title: string; hasRecording: boolean; onBack: () => void }) {
  const mac = isMac();
  return (
    <>
      <header
        {...dragRegion}
        className={`relative z-20 grid h-14 shrink-0 grid-cols-[minmax(0,1fr)_auto_minmax(max-content,1fr)] items-center border-b border-bg-overlay ${mac ? "pr-[14px] pl-[88px]" : "pl-4"}`}
        style={{ background: "oklch(0.17 0.012 285)" }}
      >
        <div className="flex max-w-full min-w-0 items-center gap-2 justify-self-start pr-4">
          <HeaderButton tip="Back to library" label="Back to library" onClick={props.onBack} data="back">
            <ChevronLeft size={17} />
          </HeaderButton>
          <span data-song-title className="truncate text-[13.5px] font-medium">
            {props.title}
          </span>
        </div>
        {/* Centred on the header while the right group leaves room for that; pushed left by it otherwise. */}
        <div className="flex items-center gap-2">
          <Transport />
          <SpeedMenu />
        </div>
        <div className="flex h-full items-center gap-[14px] justify-self-end pl-4">
          <EditButtons songId={props.songId} />
          <div className="h-[22px] w-px bg-bg-overlay" />
          <InputSelector />
          <MoreMenu songId={props.songId} title={props.title} hasRecording={props.hasRecording} />
          {!mac && <WindowButtons />}
        </div>
      </header>
      <SeekBar />
    </>
  );
}
