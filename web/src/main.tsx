import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./index.css";
import { createQueryStore, watchInvalidations } from "./queries";
import { markPlatform, suppressContextMenu } from "./platform";
import { reportPageErrors } from "./errors";
import { RootScreen } from "./RootScreen";
import { startUpdaterSync } from "./updater";
import { preloadScreens } from "./lazyScreens";
import { fitBudgetToGraphics } from "./song/fx/fluidBudget";

const store = createQueryStore();
void watchInvalidations(store);
void startUpdaterSync();
markPlatform();
suppressContextMenu();
reportPageErrors();
void fitBudgetToGraphics();
// After the load event: the window is shown at load, and the later screens must not delay it.
window.addEventListener("load", () => setTimeout(preloadScreens, 0), { once: true });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={store}>
      <RootScreen />
    </QueryClientProvider>
  </StrictMode>,
);
