import { useEffect, useState } from "react";

// Whether the page matches a media query, kept current as the window or its zoom changes.
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, [query]);
  return matches;
}

// Below this width (a zoomed page at the window's smallest size) the headers drop their roomy
// layout: the song view moves its less-used controls into "More".
export const NARROW_HEADER = "not all and (min-width: 900px)";
