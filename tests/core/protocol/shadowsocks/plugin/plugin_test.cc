// The SIP003 option grammar and the built-in plugins' options, as tables.
#include "core/protocol/shadowsocks/plugin/plugin.h"

#include <gtest/gtest.h>

namespace quorlane::sip003 {
namespace {

// Renders the parsed options as one comparable line: each key in brackets, "=" before each of its
// values, and a space after every key, including the last. "a=1;a=2" becomes "[a]=1=2 ".
std::string Show(const Args& args) {
  std::string out;
  for (const auto& [key, values] : args.Values()) {
    out += "[" + key + "]";
    for (const auto& v : values) out += "=" + v;
    out += " ";
  }
  return out;
}

TEST(Sip003OptionsTest, Grammar) {
  struct Case {
    std::string text;
    std::string parsed;  // or the error
  };
  // A key without "=" gets the value 1, and only the first unescaped "=" splits, so "k=v=w" has
  // the value "v=w". A trailing semicolon is accepted, but a leading or doubled one leaves an
  // empty key. A backslash keeps the next character literally; at the end of the text it is an
  // error that quotes just the piece being parsed.
  const Case cases[] = {
      {"", ""},
      {"obfs=tls;obfs-host=example.test", "[obfs]=tls [obfs-host]=example.test "},
      {"tls;host=a.test", "[host]=a.test [tls]=1 "},
      {"path=/a\\;b", "[path]=/a;b "},
      {"a\\=b=c", "[a=b]=c "},
      {"k=v=w", "[k]=v=w "},
      {"k=", "[k]= "},
      {"a=1;a=2", "[a]=1=2 "},
      {"a=1;", "[a]=1 "},
      {"x\\\\y=\\z", "[x\\y]=z "},
      {";a", "empty key in \"\""},
      {"a;;b", "empty key in \"\""},
      {"=v", "empty key in \"\""},
      {"b\\", "nothing following final escape in \"b\\\\\""},
      {"k=v\\", "nothing following final escape in \"v\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = ParsePluginOptions(c.text);
    EXPECT_EQ(args ? Show(*args) : args.error().Text(), c.parsed);
  }
  Args repeated = *ParsePluginOptions("a=1;a=2");
  // Get returns the first of several values, and nothing for an absent key.
  EXPECT_EQ(repeated.Get("a"), "1");
  EXPECT_FALSE(repeated.Get("b"));
}

TEST(Sip003PluginTest, CreationErrors) {
  auto server = network::Socksaddr::FromFqdn("server.test", 8388);
  struct Case {
    const char* plugin;
    const char* options;
    const char* error;  // empty: created
  };
  // The last row has both an unknown plugin and bad options. It expects the parse error, so
  // options are parsed before the name is looked up. Mode names are case-sensitive: "tls" is
  // accepted and "TLS" is not.
  const Case cases[] = {
      {"obfs-local", "", ""},
      {"obfs-local", "obfs=tls;obfs-host=a.test", ""},
      {"obfs-local", "obfs=TLS", "unknown obfs mode TLS"},
      {"v2ray-plugin", "mode=grpc", "v2ray-plugin: unknown mode: grpc"},
      {"v2ray-plugin", "mux=x", "parse mux value: invalid syntax: x"},
      {"v2ray-plugin", "mode=quic", "TLS required"},
      {"v2ray-plugin", "", ""},
      {"v2ray-plugin", "mux=8", ""},
      {"v2ray-plugin", "mux=0;path=/x;host=a.test", ""},
      {"simple-obfs", "", "plugin not found: simple-obfs"},
      {"nope", "a;;b", "parse plugin_opts: empty key in \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.options);
    auto plugin = CreatePlugin(Context::Background(), c.plugin, c.options, nullptr, nullptr, server);
    // A created plugin counts as an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(plugin ? "" : plugin.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorlane::sip003
