// Where the build wrote the geo rule sets. Defined in its own unit so the
// build directory stays off rule_set_bench.cc's command line (another
// clone's build then hits the compiler cache for it).
extern const char* const kGeoDir = CORVANE_GEO_DIR;
