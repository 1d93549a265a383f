import type { ShellBridge } from "../src/bridge";

// A stand-in for the shell's injected bridge: commands answer from a table of handlers, and
// events are delivered by `emit`.
export class FakeShell implements ShellBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  ops: { operation: string; args: Record<string, unknown> }[] = [];

  constructor(
    private handlers: Record<string, (args: Record<string, unknown>) => unknown> = {},
    private opHandlers: Record<string, (args: Record<string, unknown>) => unknown> = {},
  ) {}

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  }

  async op(operation: string, args: Record<string, unknown>): Promise<unknown> {
    this.ops.push({ operation, args });
    return this.opHandlers[operation]?.(args) ?? null;
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }

  convertFileSrc(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  count(command: string): number {
    return this.calls.filter((call) => call.command === command).length;
  }
}

export function installShell(shell: FakeShell): FakeShell {
  Object.defineProperty(window, "__shell", { value: shell, configurable: true, writable: true });
  return shell;
}
