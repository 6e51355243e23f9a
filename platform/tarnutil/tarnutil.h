// The utility library as a whole.
#pragma once

#include "tstr.h"
#include "tpath.h"
#include "file_location.h"
#include "ttimer.h"
#include "tarn_mutex.h"
#include "cleanup.h"
#include "singleton.h"
