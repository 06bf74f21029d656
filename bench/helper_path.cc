// Where the build wrote corvane-helper, and the shipped templates. Defined in its own unit so the
// build directory stays off conn_bench.cc's command line (another clone's
// build then hits the compiler cache for it).
extern const char* const kHelperPath = CORVANE_HELPER;
extern const char* const kTemplatesPath = CORVANE_TEMPLATES;
