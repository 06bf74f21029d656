// The paths of the fixture programs, declared in fake_helper_process.h.
namespace tamrik::testing {

extern const char* const kFakeHelperBinary = TAMRIK_FAKE_HELPER;
extern const char* const kFakeSystemdBinary = TAMRIK_FAKE_SYSTEMD;
#ifdef TAMRIK_UPDATE_PROBE
extern const char* const kUpdateProbeBinary = TAMRIK_UPDATE_PROBE;
#endif

}  // namespace tamrik::testing
