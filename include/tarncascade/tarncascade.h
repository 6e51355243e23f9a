// Everything a host program needs: the text type, the statuses, the store
// functions and the cascade engine.
#pragma once

#include <tarnutil/tstr.h>

#include "export.h"
#include "status.h"
#include "status_names.h"
#include "store_api.h"
#include "cascade_util.h"
