// ldns, for C++ units. Its common header defines `bool`, `true` and `false`
// as macros unless <stdbool.h> came first, and `false` as 0 breaks code
// that follows it in the same unit.
#pragma once

#include <stdbool.h>

#include <ldns/ldns.h>
