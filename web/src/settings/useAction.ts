import { useCallback, useState } from "react";
import { errorText } from "../bridge";

export interface ActionState {
  busy: boolean;
  error: string | null;
  // Clears the last error, runs the command and keeps its failure's text.
  run: (action: () => Promise<unknown>) => Promise<void>;
}

export function useAction(): ActionState {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run };
}
