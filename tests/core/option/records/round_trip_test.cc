// Every registered type reads a representative entry and writes it back
// unchanged: the keys, their order, their value forms and which keys are
// always written all show up in the comparison.
#include <gtest/gtest.h>

#include "tests/core/option/records/record_test_util.h"

namespace quorlane::option {
namespace {

using testing::ReadDNSServer;
using testing::ReadEntry;
using testing::WrittenDNSServer;
using testing::WrittenEntry;

// One row of the table. The entry serves as both the input and the expected output, so a row can
// only hold text that is already in the writer's form. Text that changes on the way, such as a
// one-item TUN address list that comes back as a bare string, belongs in the write-back test,
// which keeps input and output apart.
struct Case {
  // For a document list this is the key that the entry is placed under and later looked up by, so
  // it must match the configuration key exactly. "dns" is only a marker that selects the other
  // branch of the test.
  const char* list;  // a list of the document, or "dns" for a DNS server
  // Compared character by character. Durations use the long form, so five minutes is "5m0s" and
  // not "5m". Whether a single item stands bare depends on the key: "advertise_tags" is written as
  // "tag:a", but the "outbounds" of a URL test stay ["a"]. Some empty or zero values are written
  // as well, such as the empty "Password" of an HTTP user, "relay_server_port" 0 of the Tailscale
  // endpoint and the empty "packet_encoding" of a VLESS outbound.
  const char* entry;
};

// Each entry is in the form the writer gives back: compact, keys in
// declaration order, empty keys left out.
const Case kCases[] = {
    // Inbounds.
    {"inbounds",
     R"({"type":"tun","tag":"tun-in","interface_name":"tun0","mtu":9000,"address":["172.19.0.1/30","fdfe::1/126"],)"
     R"("auto_route":true,"iproute2_table_index":2022,"auto_redirect_input_mark":"0x2023","auto_redirect_nfqueue":100,)"
     R"("exclude_mptcp":true,"loopback_address":"10.7.0.1","strict_route":true,"route_address":"0.0.0.0/1",)"
     R"("route_exclude_address_set":"geoip-cn","include_uid":1000,"include_uid_range":["1000:2000","3000:4000"],)"
     R"("include_android_user":[0,10],"udp_timeout":"5m0s","stack":"mixed",)"
     R"("platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1","server_port":8080,"bypass_domain":"local"}},)"
     R"("sniff":true,"gso":true,"inet4_address":"172.19.0.1/30","endpoint_independent_nat":true})"},
    {"inbounds", R"({"type":"redirect","tag":"r","listen":"::","listen_port":7892,"tcp_fast_open":true})"},
    {"inbounds", R"({"type":"tproxy","listen":"127.0.0.1","listen_port":7893,"network":"udp"})"},
    {"inbounds",
     R"({"type":"direct","listen_port":5353,"network":"udp","override_address":"1.1.1.1","override_port":53})"},
    {"inbounds", R"({"type":"socks","listen":"127.0.0.1","listen_port":1080,"users":[{"Username":"u","Password":"p"}],)"
                 R"("domain_resolver":"local"})"},
    {"inbounds",
     R"({"type":"http","listen_port":8080,"users":[{"Username":"u","Password":""}],"set_system_proxy":true,)"
     R"("tls":{"enabled":true,"certificate_path":"c.pem","key_path":"k.pem"}})"},
    {"inbounds", R"({"type":"mixed","listen":"127.0.0.1","listen_port":2080,"udp_fragment":false})"},
    {"inbounds",
     R"({"type":"shadowsocks","listen_port":8388,"network":"tcp","method":"2022-blake3-aes-128-gcm","password":"k",)"
     R"("users":[{"name":"a","password":"b"}],)"
     R"("destinations":[{"name":"d","password":"e","server":"example.org","server_port":8389}],)"
     R"("multiplex":{"enabled":true},"managed":true})"},
    {"inbounds", R"({"type":"shadowsocksr","listen_port":1,"method":"aes-128-gcm"})"},
    {"inbounds",
     R"({"type":"vmess","listen_port":10086,"users":[{"name":"a","uuid":"b831381d","alterId":1}],)"
     R"("tls":{"enabled":true},"multiplex":{"enabled":true,"padding":true},"transport":{"type":"ws","path":"/ws"}})"},
    {"inbounds", R"({"type":"trojan","listen_port":443,"users":[{"name":"a","password":"p"}],"tls":{"enabled":true},)"
                 R"("fallback":{"server":"127.0.0.1","server_port":8080},)"
                 R"("fallback_for_alpn":{"h2":{"server":"127.0.0.1","server_port":8081}},)"
                 R"("transport":{"type":"grpc","service_name":"s"}})"},
    {"inbounds", R"({"type":"naive","listen_port":443,"users":[{"Username":"u","Password":"p"}],"network":"tcp",)"
                 R"("quic_congestion_control":"bbr","tls":{"enabled":true}})"},
    {"inbounds", R"({"type":"shadowtls","listen_port":443,"version":3,"users":[{"name":"a","password":"p"}],)"
                 R"("handshake":{"server":"example.org","server_port":443,"detour":"d"},)"
                 R"("handshake_for_server_name":{"b.example":{"server":"b.example","server_port":443}},)"
                 R"("strict_mode":true,"wildcard_sni":"authed"})"},
    {"inbounds", R"({"type":"vless","listen_port":443,"users":[{"name":"a","uuid":"u","flow":"xtls-rprx-vision"}],)"
                 R"("tls":{"enabled":true},"transport":{"type":"httpupgrade","path":"/u"}})"},
    {"inbounds", R"({"type":"anytls","listen_port":443,"tls":{"enabled":true},"users":[{"name":"a","password":"p"}],)"
                 R"("padding_scheme":["stop=8","0=30-30"]})"},
    {"inbounds",
     R"({"type":"hysteria","listen_port":443,"up":"100 Mbps","down_mbps":200,"obfs":"o",)"
     R"("users":[{"name":"a","auth":"YWJj","auth_str":"s"}],"recv_window_conn":1048576,"max_conn_client":1024,)"
     R"("disable_mtu_discovery":true,"tls":{"enabled":true}})"},
    {"inbounds", R"({"type":"tuic","listen_port":443,"users":[{"name":"a","uuid":"u","password":"p"}],)"
                 R"("congestion_control":"bbr","auth_timeout":"3s","zero_rtt_handshake":true,"heartbeat":"10s",)"
                 R"("tls":{"enabled":true}})"},
    {"inbounds",
     R"({"type":"hysteria2","listen_port":443,"up_mbps":100,"down_mbps":100,)"
     R"("obfs":{"type":"salamander","password":"o"},"users":[{"name":"a","password":"p"}],)"
     R"("ignore_client_bandwidth":true,"tls":{"enabled":true},)"
     R"("masquerade":{"type":"proxy","url":"https://example.org","rewrite_host":true},"brutal_debug":true})"},
    // Outbounds.
    {"outbounds",
     R"({"type":"direct","tag":"direct","bind_interface":"eth0","routing_mark":"0x1","domain_resolver":"local",)"
     R"("proxy_protocol":2})"},
    {"outbounds", R"({"type":"block","tag":"block"})"},
    {"outbounds",
     R"({"type":"selector","tag":"s","outbounds":["a","b"],"default":"b","interrupt_exist_connections":true})"},
    {"outbounds", R"({"type":"urltest","outbounds":["a"],"url":"https://example.org/generate_204","interval":"3m0s",)"
                  R"("tolerance":50,"idle_timeout":"30m0s"})"},
    {"outbounds",
     R"({"type":"socks","detour":"d","server":"127.0.0.1","server_port":1080,"version":"5","username":"u",)"
     R"("password":"p","network":"udp","udp_over_tcp":true})"},
    {"outbounds", R"({"type":"http","server":"proxy.example","server_port":3128,"username":"u","password":"p",)"
                  R"("tls":{"enabled":true,"server_name":"proxy.example"},"path":"/","headers":{"X-A":"b"}})"},
    {"outbounds",
     R"({"type":"shadowsocks","server":"192.0.2.4","server_port":8388,"method":"none","password":"",)"
     R"("plugin":"obfs-local","plugin_opts":"obfs=http","network":"tcp","udp_over_tcp":{"enabled":true,"version":1},)"
     R"("multiplex":{"enabled":true,"protocol":"smux","max_connections":4}})"},
    {"outbounds", R"({"type":"vmess","server":"a","server_port":1,"uuid":"u","security":"auto","global_padding":true,)"
                  R"("authenticated_length":true,"network":"tcp","tls":{"enabled":true},"packet_encoding":"xudp",)"
                  R"("transport":{"type":"http","host":"a","path":"/"}})"},
    {"outbounds",
     R"({"type":"trojan","server":"a","server_port":443,"password":"p","network":"tcp","tls":{"enabled":true},)"
     R"("multiplex":{"enabled":true}})"},
    {"outbounds",
     R"({"type":"naive","server":"a","server_port":443,"username":"u","password":"p","insecure_concurrency":2,)"
     R"("extra_headers":{"X-A":"b"},"stream_receive_window":"8 MB","udp_over_tcp":true,"quic":true,)"
     R"("quic_congestion_control":"bbr","tls":{"enabled":true}})"},
    {"outbounds", R"({"type":"tor","executable_path":"/usr/bin/tor","extra_args":["--quiet"],"data_directory":"d",)"
                  R"("torrc":{"ClientOnly":"1"}})"},
    {"outbounds", R"({"type":"ssh","server":"a","server_port":22,"user":"root","password":"p","private_key":"KEY",)"
                  R"("private_key_path":"k","private_key_passphrase":"x","host_key":["ssh-ed25519 AAA","ssh-rsa BBB"],)"
                  R"("host_key_algorithms":"ssh-ed25519","client_version":"SSH-2.0-OpenSSH_9.2"})"},
    {"outbounds", R"({"type":"shadowtls","server":"a","server_port":443,"version":3,"password":"p",)"
                  R"("tls":{"enabled":true,"server_name":"b"}})"},
    {"outbounds",
     R"({"type":"vless","server":"a","server_port":443,"uuid":"u","flow":"xtls-rprx-vision","network":"tcp",)"
     R"("tls":{"enabled":true},"packet_encoding":""})"},
    {"outbounds", R"({"type":"anytls","server":"a","server_port":443,"tls":{"enabled":true},"password":"p",)"
                  R"("idle_session_check_interval":"30s","idle_session_timeout":"30s","min_idle_session":1})"},
    {"outbounds",
     R"({"type":"hysteria","server":"a","server_port":443,"server_ports":"2080:3000","hop_interval":"10s",)"
     R"("up_mbps":10,"down":"50 Mbps","obfs":"o","auth":"YWJj","auth_str":"s","recv_window_conn":1,)"
     R"("recv_window":2,"disable_mtu_discovery":true,"network":"udp","tls":{"enabled":true}})"},
    {"outbounds",
     R"({"type":"tuic","server":"a","server_port":443,"uuid":"u","password":"p","congestion_control":"cubic",)"
     R"("udp_relay_mode":"native","udp_over_stream":true,"zero_rtt_handshake":true,"heartbeat":"10s",)"
     R"("network":"tcp","tls":{"enabled":true}})"},
    {"outbounds", R"({"type":"hysteria2","server":"a","server_port":443,"server_ports":["2080:3000","4000:5000"],)"
                  R"("hop_interval":"30s","up_mbps":10,"down_mbps":20,"obfs":{"type":"salamander","password":"o"},)"
                  R"("password":"p","network":"tcp","tls":{"enabled":true},"brutal_debug":true})"},
    {"outbounds",
     R"({"type":"shadowsocksr","server":"a","server_port":1,"method":"aes-256-cfb","password":"p","obfs":"plain",)"
     R"("obfs_param":"x","protocol":"origin","protocol_param":"y","network":"tcp"})"},
    {"outbounds", R"({"type":"wireguard","tag":"wg"})"},
    // Endpoints.
    {"endpoints",
     R"({"type":"wireguard","tag":"wg-ep","system":true,"name":"wg0","mtu":1408,"address":"10.0.0.2/32",)"
     R"("private_key":"KEY","listen_port":51820,"peers":[{"address":"192.0.2.9","port":51820,"public_key":"PUB",)"
     R"("pre_shared_key":"PSK","allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive_interval":25,)"
     R"("reserved":"AAEC"}],"udp_timeout":"5m0s","workers":2,"detour":"d"})"},
    {"endpoints",
     R"({"type":"tailscale","tag":"ts","detour":"d","state_directory":"s","auth_key":"k",)"
     R"("control_url":"https://c.example","ephemeral":true,"hostname":"h","accept_routes":true,"exit_node":"e",)"
     R"("exit_node_allow_lan_access":true,"advertise_routes":["192.168.1.0/24"],"advertise_exit_node":true,)"
     R"("advertise_tags":"tag:a","relay_server_port":0,)"
     R"("relay_server_static_endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],"system_interface":true,)"
     R"("system_interface_name":"ts0","system_interface_mtu":1280,"udp_timeout":"5m0s"})"},
    // Services.
    {"services", R"({"type":"resolved","tag":"r","listen":"127.0.0.54","listen_port":5353})"},
    {"services",
     R"({"type":"ssm-api","listen_port":8080,"servers":{"/":"ss-in"},"cache_path":"c.json","tls":{"enabled":true}})"},
    {"services", R"({"type":"oom-killer","memory_limit":"512 MB","safety_margin":"32 MB","min_interval":"1s",)"
                 R"("max_interval":"10s","checks_before_limit":3})"},
    {"services", R"({"type":"derp","listen_port":443,"tls":{"enabled":true},"config_path":"derp.key",)"
                 R"("verify_client_endpoint":"ts","verify_client_url":"https://v.example","home":"h",)"
                 R"("mesh_with":{"server":"m","server_port":443,"host":"m.example"},"mesh_psk":"psk","stun":3478})"},
    {"services", R"({"type":"ccm","listen_port":8080,"credential_path":"c","users":[{"name":"a","token":"t"}],)"
                 R"("headers":{"X-A":"b"},"detour":"out","usages_path":"u"})"},
    {"services", R"({"type":"ocm","listen_port":8080,"credential_path":"c","users":[{"name":"a","token":"t"}],)"
                 R"("headers":{"X-A":"b"},"detour":"out","usages_path":"u"})"},
    // DNS servers.
    {"dns", R"({"type":"tcp","tag":"d1","detour":"proxy","server":"1.1.1.1","server_port":53})"},
    {"dns", R"({"type":"udp","server":"8.8.8.8"})"},
    {"dns", R"({"type":"tls","server":"1.1.1.1","server_port":853,"tls":{"enabled":true,"server_name":"one"}})"},
    {"dns", R"({"type":"quic","server":"dns.example"})"},
    {"dns", R"({"type":"https","server":"1.1.1.1","tls":{"server_name":"c"},"path":"/dns-query","method":"POST",)"
            R"("headers":{"X-A":"b"}})"},
    {"dns", R"({"type":"h3","server":"dns.example","path":"/dns-query"})"},
    {"dns", R"({"type":"hosts","path":["/etc/hosts","/etc/hosts.local"],)"
            R"("predefined":{"b.example":"10.0.0.1","a.example":["10.0.0.2","fd00::2"]}})"},
    {"dns", R"({"type":"local","prefer_go":true})"},
    {"dns", R"({"type":"fakeip","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"})"},
    {"dns", R"({"type":"resolved","service":"r","accept_default_resolvers":true})"},
    {"dns", R"({"type":"dhcp","prefer_go":true,"interface":"eth0"})"},
    {"dns", R"({"type":"tailscale","endpoint":"ts","accept_default_resolvers":true})"},
};

// Reads each row into its typed record and writes that record out again, so a key that the decoder
// takes but the encoder forgets shows up as a shorter text. Swapped keys are caught too, because
// the comparison is on text and not on parsed trees. A new type needs its own row here, since the
// loop covers what the table lists and does not ask the registries which types exist.
TEST(ComponentRecords, EveryTypeReadsAndWritesBackUnchanged) {
  // The two kinds of check act differently. A row that does not read ends the whole test, since
  // there is no record to write, and the rows after it are not tried. A row that reads but is
  // written differently is only recorded, and the loop goes on to the next one.
  for (const auto& c : kCases) {
    // Held as a std::string so that the comparison with "dns" below looks at the characters.
    // Comparing the two const char pointers would compare addresses instead.
    std::string list = c.list;
    // DNS servers need their own path because "dns" is a section of the document and not a list of
    // entries: the servers sit one level down, under "servers". Wrapping a server the way the
    // other rows are wrapped would give {"dns":[...]}, which does not have that shape. The two DNS
    // helpers therefore decode and encode the bare entry through the typed-entry functions.
    if (list == "dns") {
      // The result is ok only when decoding neither returned an error nor left one in the decode
      // state, because ReadDNSServer hands back the state's first soft error too. A value that was
      // noted as wrong but did not stop the decoder still fails the row.
      auto entry = ReadDNSServer(c.entry);
      // Rows have no name, so the entry itself is printed to show which one failed, followed by
      // the reader's error on the next line.
      ASSERT_TRUE(entry.ok()) << c.entry << "\n" << entry.error().Text();
      EXPECT_EQ(WrittenDNSServer(*entry), c.entry);
      // Skips the document path below, which would look for an array directly under "dns".
      continue;
    }
    // Goes through the full configuration reader. A row for "services" becomes
    // {"services":[entry]}, so the list name decides which registry looks up the type. The same
    // type name can therefore stand for different records: "direct" takes "override_port" as an
    // inbound, while the outbound of that name refuses it when it is set.
    auto doc = ReadEntry(list, c.entry);
    // Needed before the document is used below, as a failed result holds no options to write.
    ASSERT_TRUE(doc.ok()) << c.entry << "\n" << doc.error().Text();
    // WrittenEntry writes the entire document, parses that text and dumps the one item of the
    // list. Spacing used by the document writer is therefore not compared, but key order is,
    // because the parsed tree keeps it: in the ssm-api and hosts rows the keys inside objects come
    // back as they were given, with "b.example" before "a.example". The helper also returns an
    // error text unless the list holds exactly one item, so a lost or doubled entry fails here.
    EXPECT_EQ(WrittenEntry(*doc, list), c.entry);
  }
}

}  // namespace
}  // namespace quorlane::option
