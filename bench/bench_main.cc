// core_benches: the core's benchmarks as one program, so that the build
// compiles what they share (the core's headers and templates, Asio's
// coroutines) once instead of once per benchmark. It runs the benchmark its
// name names: the build links every benchmark's name to it (relay_bench,
// ss_bench, ...), and `core_benches NAME [args]` works as well.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace relay_bench { int Main(int argc, char** argv); }
namespace sniff_bench { int Main(int argc, char** argv); }
namespace rule_bench { int Main(int argc, char** argv); }
namespace tls_bench { int Main(int argc, char** argv); }
namespace dns_bench { int Main(int argc, char** argv); }
namespace dns_encrypted_bench { int Main(int argc, char** argv); }
namespace trojan_bench { int Main(int argc, char** argv); }
namespace ss_bench { int Main(int argc, char** argv); }
namespace mux_bench { int Main(int argc, char** argv); }
namespace rule_set_bench { int Main(int argc, char** argv); }
namespace reality_bench { int Main(int argc, char** argv); }
namespace hysteria2_bench { int Main(int argc, char** argv); }
namespace v2ray_bench { int Main(int argc, char** argv); }
namespace quic_bench { int Main(int argc, char** argv); }
namespace naive_bench { int Main(int argc, char** argv); }

namespace {

struct Program {
  std::string_view name;
  int (*main)(int, char**);
};

constexpr Program kPrograms[] = {
    {"relay_bench", relay_bench::Main},   {"sniff_bench", sniff_bench::Main},
    {"rule_bench", rule_bench::Main},     {"tls_bench", tls_bench::Main},
    {"dns_bench", dns_bench::Main},       {"dns_encrypted_bench", dns_encrypted_bench::Main},
    {"trojan_bench", trojan_bench::Main}, {"ss_bench", ss_bench::Main},
    {"mux_bench", mux_bench::Main},       {"rule_set_bench", rule_set_bench::Main},
    {"reality_bench", reality_bench::Main},
    {"hysteria2_bench", hysteria2_bench::Main},
    {"v2ray_bench", v2ray_bench::Main},
    {"quic_bench", quic_bench::Main},
    {"naive_bench", naive_bench::Main},
};

const Program* Find(std::string_view name) {
  for (const auto& program : kPrograms) {
    if (program.name == name) return &program;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view self = argv[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  if (const Program* program = Find(self)) return program->main(argc, argv);
  // Called by its own name: the first argument names the benchmark, which
  // then sees its arguments as if called by its name.
  if (argc > 1) {
    if (const Program* program = Find(argv[1])) return program->main(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage: core_benches NAME [arguments], NAME one of:");
  for (const auto& program : kPrograms) std::fprintf(stderr, " %.*s", int(program.name.size()), program.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}
