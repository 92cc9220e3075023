// Health reports of the page for the app's runtime journal: ready, alive, and the place
// (never the text) of script errors. At most 20 error reports leave a page per minute.

import { inShell, invoke } from "./shell.js";

export const errorBudget = 20;
export const heartbeatMs = 60_000;

let uiErrorBudget = 0;

export function reportUiEvent(event, members) {
  if (!inShell) return;
  invoke("diagnostic_ui_event", { event, ...(members ?? {}) }).catch(() => {});
}

function assetName(address) {
  const text = typeof address === "string" ? address : "";
  return text.slice(text.lastIndexOf("/") + 1);
}

export function installDiagnostics() {
  if (!inShell) return;
  window.addEventListener(
    "error",
    (event) => {
      if (uiErrorBudget < errorBudget) {
        if (event instanceof ErrorEvent) {
          reportUiEvent("jsError", {
            asset: assetName(event.filename),
            line: Number(event.lineno) || 0,
            column: Number(event.colno) || 0,
          });
        } else {
          reportUiEvent("resourceError");
        }
      }
      uiErrorBudget += 1;
    },
    true,
  );
  window.addEventListener("unhandledrejection", () => {
    if (uiErrorBudget < errorBudget) reportUiEvent("unhandledRejection");
    uiErrorBudget += 1;
  });
  requestAnimationFrame(() => reportUiEvent("uiReady"));
  setInterval(() => {
    uiErrorBudget = 0;
    reportUiEvent("heartbeat");
  }, heartbeatMs);
}
