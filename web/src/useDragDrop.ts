import { useEffect, useRef } from "react";
import { onDragDrop, type DragDropEvent } from "./bridge";

// Calls `handler` for every drag-and-drop event of the window while the component is mounted.
export function useDragDrop(handler: (event: DragDropEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    void onDragDrop((event) => {
      if (!gone) latest.current(event);
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}
