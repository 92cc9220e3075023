#pragma once

// Every document of the VPN control service, in Dornick::Components::Schemas.

#include "api/Dornick/AccountSchemas.h"
#include "api/Dornick/AdminSchemas.h"
#include "api/Dornick/BillingSchemas.h"
#include "api/Dornick/ConnectionSchemas.h"
#include "api/Dornick/MetricsBlogSchemas.h"
#include "api/Dornick/SiteSchemas.h"
