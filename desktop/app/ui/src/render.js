// The render cycle installed as the store's `render` hook: draw the surface, merge it
// into the document, restore focus, fit the window to the content and set the title.
// Until the fonts are ready and while the phase is "loading" the window is never
// resized or retitled, so it opens at its final size.

import { checkView } from "./actions.js";
import { assetUrl } from "./assets.js";
import { formatBytes, formatDuration } from "./format.js";
import { mascotKeys } from "./markup.js";
import { morphInto } from "./morph.js";
import { inShell, invoke, setTitle, surface } from "./shell.js";
import { currentPlatform, pageStore, viewKey } from "./store.js";
import { settingsUi } from "./views.js";

// What the surfaces hand the renderer; the start sequence fills it in.
export const surfaceHandlers = {
  render: () => "",
  title: (name) => "Велко VPN",
  restartPrompt: () => "",
  agentErrorText: () => "",
  setupReviewOpen: () => false,
  setupReview: () => "",
  confirmOpen: () => false,
  onboardingStep: () => undefined,
  queueOnboardingStep: () => {},
};

const memory = {
  reviewShown: false,
  view: "",
  minimumHeight: 0,
  fontsReady: false,
  requestedHeight: 0,
  requestedView: "",
  fittedHeight: 0,
  fittedView: "",
  fitRunning: false,
  fitDeferred: false,
  title: "",
  width: typeof window !== "undefined" ? window.innerWidth : 0,
};

let onboardingQueued = false;

function appElement() {
  return document.getElementById("app");
}

function fittingPossible() {
  return inShell && memory.fontsReady && pageStore.state.phase !== "loading";
}

function screenName() {
  if (surface === "settings") return settingsUi.tab;
  if (surface === "main") return "connection";
  return "onboarding";
}

export function renderPage() {
  const state = pageStore.state;
  if (surface === "welcome" && inShell && !onboardingQueued) {
    onboardingQueued = true;
    queueMicrotask(() => {
      onboardingQueued = false;
      surfaceHandlers.queueOnboardingStep();
    });
  }

  const focused = document.activeElement;
  const focusName = focused?.getAttribute?.("data-focus") ?? null;
  const focusAction = focused?.getAttribute?.("data-action") ?? null;
  const selection =
    focusName && typeof focused.selectionStart === "number"
      ? { start: focused.selectionStart, end: focused.selectionEnd }
      : null;

  const root = document.documentElement;
  root.setAttribute("lang", state.language);
  root.setAttribute("data-platform", currentPlatform());
  root.setAttribute(
    "data-completion",
    surface === "welcome" && state.phase === "connected" && state.remoteUpdateRequired !== true ? "true" : "false",
  );

  const reviewOpen = surfaceHandlers.setupReviewOpen();
  const reviewOpened = reviewOpen && !memory.reviewShown;
  const reviewClosed = !reviewOpen && memory.reviewShown;
  memory.reviewShown = reviewOpen;

  const app = appElement();
  morphInto(app, reviewOpen ? surfaceHandlers.setupReview() : surfaceHandlers.render(surface));

  checkView(screenName(), surface === "welcome" ? surfaceHandlers.onboardingStep() : undefined);

  const view = reviewOpen ? "review" : surface === "settings" ? settingsUi.tab : viewKey(state, surface);
  if (view !== memory.view) {
    memory.view = view;
    memory.minimumHeight = 0;
  }

  let height = 0;
  const fitNow =
    fittingPossible() && (!document.hidden || (surface !== "main" && memory.fittedHeight === 0));
  if (fitNow) height = measureSurface(reviewOpen);
  else if (fittingPossible()) memory.fitDeferred = true;

  restoreFocus({ reviewOpened, reviewClosed, reviewOpen, focused, focusName, focusAction, selection });

  if (!fittingPossible()) return;
  const title = surfaceHandlers.title(surface);
  if (title !== memory.title) {
    memory.title = title;
    setTitle(title).catch(() => {});
  }
  if (fitNow) {
    memory.fitDeferred = false;
    fitWindowHeight(height);
  }
}

function restoreFocus({ reviewOpened, reviewClosed, reviewOpen, focused, focusName, focusAction, selection }) {
  const app = appElement();
  if (reviewOpened) {
    document.getElementById("setup-title")?.focus();
    return;
  }
  if (reviewClosed) {
    app.querySelector('[data-action="setup"], [data-action="update"]')?.focus();
    return;
  }
  if (reviewOpen && focusAction) {
    app.querySelector(`[data-action="${CSS.escape(focusAction)}"]`)?.focus();
    return;
  }
  if (surfaceHandlers.confirmOpen()) {
    app.querySelector('[data-action="cancel-confirm"]')?.focus();
    return;
  }
  if (surface === "welcome" && focused && focused !== document.body && !document.contains(focused)) {
    document.getElementById("welcome-title")?.focus({ preventScroll: true });
    return;
  }
  if (focusName) {
    const element = app.querySelector(`[data-focus="${CSS.escape(focusName)}"]`);
    if (!element) return;
    if (document.activeElement !== element) element.focus();
    const textual = element.tagName === "TEXTAREA" || (element.tagName === "INPUT" && element.type === "text");
    if (textual && selection && selection.start !== null) {
      try {
        element.setSelectionRange(selection.start, selection.end);
      } catch {
        // An input kind without a caret keeps whatever it has.
      }
    }
  }
}

function wholePixels(value) {
  return Math.ceil(value);
}

export function measureSurface(reviewOpen) {
  const root = document.documentElement;
  const app = appElement();
  root.setAttribute("data-measuring", "");
  try {
    const measure = () => {
      const review = reviewOpen ? app.querySelector(".setup-review") : null;
      return review ? wholePixels(review.scrollHeight) : wholePixels(app.getBoundingClientRect().height);
    };
    if (surface === "main") return measure();
    app.style.minHeight = "";
    if (memory.fontsReady && pageStore.state.phase !== "loading") {
      memory.minimumHeight = Math.max(memory.minimumHeight, wholePixels(app.getBoundingClientRect().height));
    }
    if (memory.minimumHeight !== 0) app.style.minHeight = `${memory.minimumHeight}px`;
    return measure();
  } finally {
    root.removeAttribute("data-measuring");
  }
}

export async function fitWindowHeight(height) {
  memory.requestedHeight = height;
  memory.requestedView = memory.view;
  if (memory.fitRunning) return;
  memory.fitRunning = true;
  try {
    while (memory.fittedHeight !== memory.requestedHeight || memory.fittedView !== memory.requestedView) {
      const sentHeight = memory.requestedHeight;
      const sentView = memory.requestedView;
      try {
        await invoke("fit_window", { height: sentHeight });
      } catch {
        memory.fittedHeight = 0;
        break;
      }
      memory.fittedHeight = sentHeight;
      memory.fittedView = sentView;
    }
  } finally {
    memory.fitRunning = false;
  }
}

export function refreshStatistics() {
  const state = pageStore.state;
  const connected = state.phase === "connected";
  const set = (id, text) => {
    const element = document.getElementById(id);
    if (element && element.textContent !== text) element.textContent = text;
  };
  const totals = connected && state.statisticsAvailable === true;
  set("received-total", totals ? formatBytes(state.receivedBytes, state.language) : "—");
  set("sent-total", totals ? formatBytes(state.sentBytes, state.language) : "—");
  set("session-time", connected && state.connectedSince ? formatDuration(state.connectedSince) : "—");
}

/** Window events of the render cycle, installed once by the start sequence. */
export function installRenderEvents() {
  document.fonts?.ready.then(() => {
    memory.fontsReady = true;
    pageStore.render();
  });
  window.addEventListener("resize", () => {
    if (window.innerWidth === memory.width) return;
    memory.width = window.innerWidth;
    memory.minimumHeight = 0;
    pageStore.render();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) return;
    if (surface === "main" && pageStore.state.phase === "connected") refreshStatistics();
    if (memory.fitDeferred && fittingPossible()) {
      memory.fitDeferred = false;
      fitWindowHeight(measureSurface(surfaceHandlers.setupReviewOpen()));
    }
  });
  setInterval(() => {
    if (!document.hidden && surface === "main" && pageStore.state.phase === "connected") refreshStatistics();
  }, 1000);
  if (surface !== "settings") {
    const preload = () => {
      for (const key of mascotKeys) {
        const image = new Image();
        image.src = assetUrl(key);
        image.decode?.().catch(() => {});
      }
    };
    if (typeof requestIdleCallback === "function") requestIdleCallback(preload);
    else setTimeout(preload, 200);
  }
}
