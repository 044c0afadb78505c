// Entry of the page script: connects the bridge (serve mode builds its own) and mounts the store and root.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installServeBridge } from "./bridge/runtime";
import { AppRoot } from "./shell/AppRoot";
import { AppStateProvider } from "./state/AppStateProvider";
import "./styles.css";

installServeBridge();

const rootElement = document.getElementById("root");
if (!rootElement) throw new Error("Application root is missing");

createRoot(rootElement).render(
  <StrictMode>
    <AppStateProvider>
      <AppRoot />
    </AppStateProvider>
  </StrictMode>,
);
