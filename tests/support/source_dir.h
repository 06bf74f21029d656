// The source tree the tests read their fixtures from. It lives in one small
// unit so the path does not reach the other units' command lines, which
// would make every test unit of another clone a cache miss.
#pragma once

namespace testutil {

const char* SourceDir();

}  // namespace testutil
