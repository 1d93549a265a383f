// An on/off switch whose press runs a command: disabled while the command runs.
export function Switch(props: { on: boolean; busy: boolean; label: string; onPress: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.busy}
      data-press="none"
      className={`relative h-6 w-10 shrink-0 rounded-full transition-colors disabled:opacity-50 ${props.on ? "bg-brand" : "bg-bg-overlay"}`}
      onClick={props.onPress}
    >
      <span
        className={`absolute top-1 left-1 size-4 rounded-full bg-ink transition-transform duration-150 ${props.on ? "translate-x-4" : ""}`}
      />
    </button>
  );
}
