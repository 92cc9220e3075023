// The render cycle installed as the store's `render` hook: draw the surface, merge it
// into the document, restore focus, fit the window to the content and set the title.
// Until the fonts are ready and while the phase is "loading" the window is never
// resized or retitled, so it opens at its final size.
//
// Every write to the document costs the web view a restyle, a layout, a repaint of the
// changed area and a round trip to the app to show it, and keeps WebKit's allocator
// polling for most of the second after. So a render or a statistics refresh writes only
// what differs, a render that changed nothing neither measures nor fits again, and the
// session clock wakes the page only while it is shown, once for each second it shows.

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
  // The content may have another height than the one measured last.
  layoutDirty: true,
  measuredView: "",
  clockTimer: undefined,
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

  const completion =
    surface === "welcome" && state.phase === "connected" && state.remoteUpdateRequired !== true ? "true" : "false";
  // Each call runs: no short circuit.
  const rooted = [
    setRootAttribute("lang", state.language),
    setRootAttribute("data-platform", currentPlatform()),
    setRootAttribute("data-completion", completion),
  ].includes(true);

  const reviewOpen = surfaceHandlers.setupReviewOpen();
  const reviewOpened = reviewOpen && !memory.reviewShown;
  const reviewClosed = !reviewOpen && memory.reviewShown;
  memory.reviewShown = reviewOpen;

  const app = appElement();
  const drawn = morphInto(app, reviewOpen ? surfaceHandlers.setupReview() : surfaceHandlers.render(surface));
  if (rooted || drawn) memory.layoutDirty = true;

  checkView(screenName(), surface === "welcome" ? surfaceHandlers.onboardingStep() : undefined);

  const view = reviewOpen ? "review" : surface === "settings" ? settingsUi.tab : viewKey(state, surface);
  if (view !== memory.view) {
    memory.view = view;
    memory.minimumHeight = 0;
  }

  let height = 0;
  const fitting = fittingPossible() && !alreadyFitted(view);
  // A window not yet fitted is shown by its first fit, so that one is taken while hidden.
  const fitNow = fitting && (!document.hidden || memory.fittedHeight === 0);
  if (fitNow) height = measureSurface(reviewOpen);
  else if (fitting) memory.fitDeferred = true;

  restoreFocus({ reviewOpened, reviewClosed, reviewOpen, focused, focusName, focusAction, selection });
  syncClock();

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

function setRootAttribute(name, value) {
  const root = document.documentElement;
  if (root.getAttribute(name) === value) return false;
  root.setAttribute(name, value);
  return true;
}

// Nothing was written since the window took the height measured for this view: a
// measurement would find that height again, and it toggles the measuring attribute.
function alreadyFitted(view) {
  return (
    !memory.layoutDirty &&
    !memory.fitDeferred &&
    !memory.fitRunning &&
    memory.measuredView === view &&
    memory.fittedHeight !== 0 &&
    memory.fittedHeight === memory.requestedHeight &&
    memory.fittedView === view
  );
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
  memory.layoutDirty = false;
  memory.measuredView = memory.view;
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

// A value's own element takes the new text; nothing else is touched. Its text node is
// replaced rather than edited: WebKitGTK's web process wakes about half as often again
// for an edited text node as for a replaced one. The facts are set in a monospaced face
// with tabular digits, so a text of the same length keeps its width and the popover its
// height: only a longer or shorter one (a new unit, a tenth hour) asks the next render
// to measure again.
function showText(id, text) {
  const element = document.getElementById(id);
  if (!element) return;
  const shown = element.textContent;
  if (shown === text) return;
  element.textContent = text;
  if (shown.length !== text.length) memory.layoutDirty = true;
}

export function refreshStatistics() {
  const state = pageStore.state;
  const connected = state.phase === "connected";
  const totals = connected && state.statisticsAvailable === true;
  showText("received-total", totals ? formatBytes(state.receivedBytes, state.language) : "—");
  showText("sent-total", totals ? formatBytes(state.sentBytes, state.language) : "—");
  showSessionTime();
  syncClock();
}

// Between snapshots only the session time moves: the clock's tick formats and
// compares nothing else.
function showSessionTime() {
  const { phase, connectedSince } = pageStore.state;
  showText("session-time", phase === "connected" && connectedSince ? formatDuration(connectedSince) : "—");
}

// Between snapshots only the session time moves, so the clock runs while the popover
// is shown connected with a start time, and fires just after the shown second turns.
function clockWanted() {
  const { phase, connectedSince } = pageStore.state;
  return !document.hidden && surface === "main" && phase === "connected" && Boolean(connectedSince);
}

function syncClock() {
  if (!clockWanted()) {
    if (memory.clockTimer !== undefined) clearTimeout(memory.clockTimer);
    memory.clockTimer = undefined;
    return;
  }
  if (memory.clockTimer !== undefined) return;
  const since = Number(pageStore.state.connectedSince) * 1000;
  const intoSecond = (((Date.now() - since) % 1000) + 1000) % 1000;
  // A start time that is no number shows no seconds to follow: once a second, never faster.
  const delay = Number.isFinite(intoSecond) ? 1000 - Math.floor(intoSecond) : 1000;
  memory.clockTimer = setTimeout(() => {
    memory.clockTimer = undefined;
    if (!clockWanted()) return;
    showSessionTime();
    syncClock();
  }, delay);
}

/** Window events of the render cycle, installed once by the start sequence. */
export function installRenderEvents() {
  // A face that arrives after the first fit (a weight or a script's subset that the
  // drawn text needs) may change the height the last measurement found.
  document.fonts?.addEventListener?.("loadingdone", () => {
    memory.layoutDirty = true;
    if (!fittingPossible()) return;
    if (document.hidden) memory.fitDeferred = true;
    else fitWindowHeight(measureSurface(surfaceHandlers.setupReviewOpen()));
  });
  document.fonts?.ready.then(() => {
    memory.fontsReady = true;
    memory.layoutDirty = true;
    pageStore.render();
  });
  window.addEventListener("resize", () => {
    if (window.innerWidth === memory.width) return;
    memory.width = window.innerWidth;
    memory.minimumHeight = 0;
    memory.layoutDirty = true;
    pageStore.render();
  });
  document.addEventListener("visibilitychange", () => {
    syncClock();
    if (document.hidden) return;
    if (surface === "main" && pageStore.state.phase === "connected") refreshStatistics();
    if (memory.fitDeferred && fittingPossible()) {
      memory.fitDeferred = false;
      fitWindowHeight(measureSurface(surfaceHandlers.setupReviewOpen()));
    }
  });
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
