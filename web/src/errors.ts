import { errorText, invoke } from "./bridge";

export function errorEventText(event: Pick<ErrorEvent, "message" | "filename" | "lineno">): string {
  return `${event.message} (${event.filename}:${event.lineno})`;
}

export function rejectionText(reason: unknown): string {
  return `unhandled rejection: ${String(reason)}`;
}

// A failed report is dropped: reporting it again could loop.
function report(message: string): void {
  invoke("client_error", { message }).catch(() => {});
}

// A failure the page caught and lives with (an effect it switches off, say) still reaches the
// backend's log, like an uncaught one, and the console as before.
export function reportCaught(label: string, detail: unknown): void {
  console.error(label, detail);
  report(`${label} ${errorText(detail)}`);
}

// Uncaught errors and unhandled rejections reach the backend's log.
export function reportPageErrors(target: EventTarget = window): void {
  target.addEventListener("error", (event) => report(errorEventText(event as ErrorEvent)));
  target.addEventListener("unhandledrejection", (event) => report(rejectionText((event as PromiseRejectionEvent).reason)));
}
