import { create } from "zustand";
import { invoke, listen } from "./bridge";
import { isMac } from "./platform";

// The backend's updater phase, as "updater:state" carries it.
export type UpdatePhase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "failed"; message: string }
  | { kind: "downloading"; version: string }
  | { kind: "ready"; version: string; canInstallSilently: boolean };

export interface UpdaterRecord {
  phase: UpdatePhase;
  // The version the program was just updated to, on the first start after an update.
  updatedTo: string | null;
}

export interface UpdaterStore extends UpdaterRecord {
  // The current "upToDate" or "failed" notice was hidden, by the user or the timer.
  dismissed: boolean;
  applyUpdaterState(record: UpdaterRecord): void;
  dismissUpdater(): void;
  clearUpdatedTo(): void;
}

export const useUpdater = create<UpdaterStore>((set, get) => ({
  phase: { kind: "idle" },
  updatedTo: null,
  dismissed: false,
  applyUpdaterState(record) {
    const { phase, updatedTo, dismissed } = get();
    const changed = JSON.stringify(record.phase) !== JSON.stringify(phase) || record.updatedTo !== updatedTo;
    set({ phase: record.phase, updatedTo: record.updatedTo, dismissed: changed ? false : dismissed });
  },
  dismissUpdater: () => set({ dismissed: true }),
  clearUpdatedTo: () => set({ updatedTo: null }),
}));

// The install button's tip: the system that asks for a password is the one the page runs on.
export function installTip(canInstallSilently: boolean, mac: boolean = isMac()): string {
  if (canInstallSilently) return "Restarts vorneth";
  return mac ? "Restarts vorneth. macOS will ask for your password." : "Restarts vorneth. The system will ask for your password.";
}

// Listens first and only then reads the record, so no change between the two is lost.
export async function startUpdaterSync(): Promise<void> {
  await listen<UpdaterRecord>("updater:state", (record) => useUpdater.getState().applyUpdaterState(record));
  const record = await invoke<UpdaterRecord>("updater_state");
  useUpdater.getState().applyUpdaterState(record);
}
