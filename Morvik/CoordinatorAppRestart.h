#pragma once
// The app-picker entry's AppRestartService in the running host: one
// AppRestart on the coordinator's runtime, whose picker is the GTK sheet on
// the app's key window listing the two Applications folders, whose paths go
// through the coordinator's normalisation, and whose routing facts are the
// preferences' split-routing switch and app list with the network
// controller's view of whether the connected helper runs another policy.
//
// Thread safety: main thread only (the coordinator's); the picker's scan
// runs on a worker and uses only the coordinator's const path members.
// Failure: as AppRestart's: every answer is a mode or an error code; a path
// the coordinator refuses leaves the selection empty.
// Limits: one service per process, made on the first picker request.
#include <memory>

#include "Morvik/AppRestart.h"
#include "Morvik/CoordinatorServices.h"

namespace Morvik {

class AppCoordinator;

// The routing as the coordinator holds it now. The policy compared with the
// helper's is the one the preferences give: their sites and hosts combined
// with the managed lists, and their apps.
AppRoutingFacts routingFacts(AppCoordinator& coordinator);

// AppRestart's sources over the coordinator, with the system's processes.
AppRestartSources appRestartSources(AppCoordinator& coordinator);

// The service over one AppRestart made from `sources` on the coordinator's
// runtime.
std::shared_ptr<AppRestartService> makeAppRestartService(AppCoordinator& coordinator, AppRestartSources sources);

}  // namespace Morvik
