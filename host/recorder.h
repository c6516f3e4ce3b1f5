// recorder.h - the output-routine recorder and the host driver, for code
// that included them by this name: both are in driver.h now.
#pragma once

#include "driver.h"
