// The page script: one module for all three windows. The window's label picks the
// surface; the host's snapshots arrive through the store.

import {
  accountTab, agentErrorText, agentsTab, contactSupport, installSupportRequests, openSupport, pickUpSupportRequest,
  refreshAgents, saveDiagnosticLogs, supportDraftState, supportState, supportTab,
} from "./account.js";
import { startAnalytics } from "./analytics.js";
import { buildPreviewState } from "./preview.js";
import { addApp, restartPrompt } from "./restart.js";
import { installDispatch, settingsActions } from "./dispatch.js";
import { driver, driverStep, endBillingRecheck, installOnboardingTimers, onboardingStepName, welcomeView } from "./onboarding.js";
import { installPopoverVisibility, popoverView } from "./popover.js";
import { surfaceHandlers } from "./render.js";
import { setupReviewOpen, setupReviewView } from "./review.js";
import { addSite, confirm, settingsView, tabViews } from "./settings.js";
import { inShell, surface } from "./shell.js";
import { start, startHooks } from "./start.js";
import { currentPlatform, pageStore } from "./store.js";
import { textsFor } from "./texts.js";
import { settingsUi } from "./views.js";

if (inShell) startAnalytics();

surfaceHandlers.render = (name) => (name === "main" ? popoverView() : name === "settings" ? settingsView() : welcomeView());
surfaceHandlers.title = (name) =>
  name === "settings" ? `Велко VPN — ${textsFor(pageStore.state.language, currentPlatform()).settings}` : "Велко VPN";
surfaceHandlers.setupReviewOpen = setupReviewOpen;
surfaceHandlers.setupReview = setupReviewView;
surfaceHandlers.confirmOpen = () => surface === "settings" && settingsUi.confirmation !== null;
surfaceHandlers.onboardingStep = () => onboardingStepName();
surfaceHandlers.queueOnboardingStep = () => driverStep();
surfaceHandlers.restartPrompt = restartPrompt;
surfaceHandlers.agentErrorText = agentErrorText;
tabViews.account = accountTab;
tabViews.agents = agentsTab;
tabViews.support = supportTab;
Object.assign(settingsActions, {
  refreshAgents: () => refreshAgents(),
  changeAgent: (target, operation) => refreshAgents(target, operation),
  confirm,
  addSite,
  addApp,
  openSupport,
  supportAction: (action) => contactSupport(action),
  saveLogs: saveDiagnosticLogs,
  supportDraft: (text) => {
    supportState.draft = text;
  },
});
startHooks.supportDraftState = supportDraftState;
startHooks.pickUpSupportRequest = pickUpSupportRequest;
startHooks.refreshAgents = () => refreshAgents();
startHooks.previewState = () => buildPreviewState();
startHooks.cancelOnboarding = () => {
  driver.cancel();
  endBillingRecheck();
};

installDispatch();
installSupportRequests();
if (surface === "main") installPopoverVisibility();
if (surface === "welcome" && inShell) installOnboardingTimers();
start();
