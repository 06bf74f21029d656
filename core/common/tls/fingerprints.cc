#include "core/common/tls/fingerprints.h"

namespace quorlane::tlsengine {
namespace {

HelloSpec MakeChrome133() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.shuffle = true;
  s.extensions = {
      {Ext::kGrease},
      {Ext::kServerName},
      {Ext::kExtendedMasterSecret},
      {Ext::kRenegotiationInfo},
      {Ext::kSupportedGroups, 0, {kGrease, kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
      {Ext::kEcPointFormats, 0, {}, {0}},
      {Ext::kSessionTicket},
      {Ext::kAlpn, 0, {}, {}, {"h2", "http/1.1"}},
      {Ext::kStatusRequest},
      {Ext::kSignatureAlgorithms, 0, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}},
      {Ext::kSct},
      {Ext::kKeyShare, 0, {kGrease, kGroupX25519MLKEM768, kGroupX25519}},
      {Ext::kPreSharedKeyModes, 0, {}, {1}},
      {Ext::kSupportedVersions, 0, {kGrease, kTls13, kTls12}},
      {Ext::kCompressCertificate, 0, {2}},
      {Ext::kApplicationSettings, 17613, {}, {}, {"h2"}},
      {Ext::kEchGrease},
      {Ext::kGreaseLast},
  };
  return s;
}

}  // namespace

const HelloSpec& Chrome133() {
  static const HelloSpec spec = MakeChrome133();
  return spec;
}

}  // namespace quorlane::tlsengine
