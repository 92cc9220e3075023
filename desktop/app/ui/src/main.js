// The page script: one module for all three windows. The window's label picks the
// surface; the host's snapshots arrive through the store.

import { startAnalytics } from "./analytics.js";
import { installDispatch } from "./dispatch.js";
import { surfaceHandlers } from "./render.js";
import { inShell } from "./shell.js";
import { start } from "./start.js";
import { renderSurface, surfaceTitle } from "./surfaces.js";

if (inShell) startAnalytics();

surfaceHandlers.render = renderSurface;
surfaceHandlers.title = surfaceTitle;

installDispatch();
start();
