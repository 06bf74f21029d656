// Rules, rule sets and the "dns" section of the configuration document.
#pragma once

#include "core/option/dns.h"
#include "core/option/rule.h"
#include "core/option/rule_set.h"
