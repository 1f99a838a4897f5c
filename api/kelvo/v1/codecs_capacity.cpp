// The codecs of the pool reports and the cloud inventory.
#include "internal/records/codec.h"

#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/pool.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for pool forecasts, utilization and recommendations and for the cloud
// inventory. Nothing is registered here: the Pool and CloudAccount kinds have their codecs and
// their add functions in codecs_pools.cpp and codecs_clouds.cpp.
KELVO_RECORD_CODEC(PoolBand);
KELVO_RECORD_CODEC(PoolForecastSlot);
KELVO_RECORD_CODEC(PoolForecast);
KELVO_RECORD_CODEC(PoolUtilization);
KELVO_RECORD_CODEC(PoolUtilizationLedger);
KELVO_RECORD_CODEC(PoolHourUtilization);
KELVO_RECORD_CODEC(PoolHostUtilization);
KELVO_RECORD_CODEC(PoolUtilizationReport);
KELVO_RECORD_CODEC(PoolRecommendation);
KELVO_RECORD_CODEC(CloudInstance);
KELVO_RECORD_CODEC(CloudGPUInventory);
KELVO_RECORD_CODEC(CloudSpendDay);
KELVO_RECORD_CODEC(CloudOfferingRegion);
KELVO_RECORD_CODEC(CloudOffering);
KELVO_RECORD_CODEC(CloudRunningMachine);
KELVO_RECORD_CODEC(CloudAccountInventory);

}  // namespace kelvo::api::v1
