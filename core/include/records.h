// The option records of every registered component type.
#pragma once

#include "core/option/any_options.h"
#include "core/option/component_records.h"
