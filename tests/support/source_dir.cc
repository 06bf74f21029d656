/*
 * Returns CORVANE_SOURCE_DIR, a macro the build must define for this unit.
 */
#include "tests/support/source_dir.h"

namespace testutil {

const char* SourceDir() { return CORVANE_SOURCE_DIR; }

}  // namespace testutil
