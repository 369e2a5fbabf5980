#pragma once
// Former name of the JSON header; new code includes support/json.h.
#include "support/json.h"
