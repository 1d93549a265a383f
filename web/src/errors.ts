import { invoke } from "./bridge";

export function errorEventText(event: Pick<ErrorEvent, "message" | "filename" | "lineno">): string {
  return `${event.message} (${event.filename}:${event.lineno})`;
}

export function rejectionText(reason: unknown): string {
  return `unhandled rejection: ${String(reason)}`;
}

// Uncaught errors and unhandled rejections reach the backend's log. A failed report is dropped:
// reporting it again could loop.
export function reportPageErrors(target: EventTarget = window): void {
  const report = (message: string) => {
    invoke("client_error", { message }).catch(() => {});
  };
  target.addEventListener("error", (event) => report(errorEventText(event as ErrorEvent)));
  target.addEventListener("unhandledrejection", (event) => report(rejectionText((event as PromiseRejectionEvent).reason)));
}
