// The paths of the fixture programs, declared in fake_helper_process.h.
namespace tamrik::testing {

extern const char* const kFakeHelperBinary = TAMRIK_FAKE_HELPER;
extern const char* const kFakeSystemdBinary = TAMRIK_FAKE_SYSTEMD;

}  // namespace tamrik::testing
