// Included first in every unit that sees the generated protocol code. Its
// package "daemon" clashes with the C library's daemon() from <unistd.h>:
// that one is declared here under its own name, and the token is read
// under another one from then on (wire names are strings, still "daemon.*").
#pragma once

#include <unistd.h>

#define daemon daemon_proto
