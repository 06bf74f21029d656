#include "core/protocol/tun/turnaround.h"

#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/protocol/tun/bpf_program.h"
#include "platform/rtnetlink.h"

namespace quorlane::tun {
namespace {

using namespace bpf;

// Attach types newer than the C library's kernel headers.
constexpr uint32_t kTcxEgress = 47;
constexpr int kTcActOk = 0;
// The clsact filter's priority and handle, ours on our own device.
constexpr uint32_t kClsactPriority = 1;
constexpr uint32_t kClsactHandle = 1;
// Both directions of every slot of both families.
constexpr uint32_t kMaxEntries = 4 * 65536;

// The frame: the first 60 bytes of the packet (IPv6 and TCP headers, or
// IPv4 and TCP), and the map key.
constexpr int16_t kHeaders = -64;
constexpr int16_t kKey = -104;
constexpr int16_t kKeyHeaders = kKey + 4;

FlowKey Reversed(const FlowKey& k) {
  FlowKey r = k;
  std::swap(r.src, r.dst);
  std::swap(r.sport, r.dport);
  return r;
}

void Fill(uint8_t* out, const FlowKey& flow) {
  const size_t n = flow.v6 ? 16 : 4;
  std::memcpy(out, flow.src.bytes, n);
  std::memcpy(out + n, flow.dst.bytes, n);
  Store16(out + 2 * n, flow.sport);
  Store16(out + 2 * n + 2, flow.dport);
}

// Copies `words` words of the packet's headers from `from` into the key.
void CopyToKey(Program& p, int16_t from, int words) {
  for (int i = 0; i < words; ++i) {
    p.LoadMem(BPF_W, R0, FP, static_cast<int16_t>(kHeaders + from + 4 * i));
    p.StoreMem(BPF_W, FP, static_cast<int16_t>(kKeyHeaders + 4 * i), R0);
  }
}

// bpf_skb_load_bytes(skb, l3, headers, len); a short packet passes.
void LoadHeaders(Program& p, int l3, int32_t len, int pass) {
  p.Mov(R1, R6);
  p.MovImm(R2, l3);
  p.FrameAddress(R3, kHeaders);
  p.MovImm(R4, len);
  p.Call(BPF_FUNC_skb_load_bytes);
  p.Jump64(BPF_JNE, R0, 0, pass);
}

// R0 = the checksum difference between `len` bytes of the frame at
// `frame` and as many of the map value (R7) at `value`.
void Difference(Program& p, int16_t frame, int32_t value, int32_t len) {
  p.FrameAddress(R1, frame);
  p.MovImm(R2, len);
  p.Mov(R3, R7);
  p.AddImm(R3, value);
  p.MovImm(R4, len);
  p.MovImm(R5, 0);
  p.Call(BPF_FUNC_csum_diff);
}

// Adds the difference in `diff` to the checksum at the packet's offset
// `at` (l3 or l4 `helper`).
void ReplaceChecksum(Program& p, int32_t helper, int32_t at, uint8_t diff, int32_t flags) {
  p.Mov(R1, R6);
  p.MovImm(R2, at);
  p.MovImm(R3, 0);
  p.Mov(R4, diff);
  p.MovImm(R5, flags);
  p.Call(helper);
}

// One family's turn-around, the headers in the frame: the flags checked,
// the key built and looked up, the packet rewritten and sent back in.
// `addr` is the offset of the addresses in the IP header and `len` the
// length of both addresses; `tcp` is where the TCP header starts.
void TurnFamily(Program& p, int map_fd, int ifindex, int l3, bool v6, int pass) {
  const int16_t addr = v6 ? 8 : 12;
  const int16_t len = v6 ? 32 : 8;
  const int16_t tcp = v6 ? 40 : 20;
  const int32_t checksum = l3 + tcp + 16;
  // SYN, FIN and RST stay with the packet path, which keeps the slots.
  p.LoadMem(BPF_B, R0, FP, static_cast<int16_t>(kHeaders + tcp + 13));
  p.Alu32(BPF_AND, R0, 0x07);
  p.Jump(BPF_JNE, R0, 0, pass);

  p.StoreImm(BPF_W, FP, kKey, v6 ? 6 : 4);
  CopyToKey(p, addr, (len + 4) / 4);
  for (int i = (len + 4) / 4; i < 9; ++i) p.StoreImm(BPF_W, FP, static_cast<int16_t>(kKeyHeaders + 4 * i), 0);
  p.LoadMap(R1, map_fd);
  p.FrameAddress(R2, kKey);
  p.Call(BPF_FUNC_map_lookup_elem);
  p.Jump64(BPF_JEQ, R0, 0, pass);
  p.Mov(R7, R0);

  // The new addresses and ports, then the checksums by difference: the
  // addresses count in the IPv4 header and in TCP's pseudo-header (for a
  // packet whose checksum the device is to finish, the field holds only
  // the pseudo-header's sum, which the flag tells the kernel), the ports
  // only in TCP's own sum.
  p.Mov(R1, R6);
  p.MovImm(R2, l3 + addr);
  p.Mov(R3, R7);
  p.MovImm(R4, len + 4);
  p.MovImm(R5, 0);
  p.Call(BPF_FUNC_skb_store_bytes);
  p.Jump64(BPF_JNE, R0, 0, pass);

  Difference(p, kKeyHeaders, 0, len);
  p.Mov(R8, R0);
  if (!v6) ReplaceChecksum(p, BPF_FUNC_l3_csum_replace, l3 + 10, R8, 0);
  ReplaceChecksum(p, BPF_FUNC_l4_csum_replace, checksum, R8, BPF_F_PSEUDO_HDR);
  Difference(p, static_cast<int16_t>(kKeyHeaders + len), len, 4);
  ReplaceChecksum(p, BPF_FUNC_l4_csum_replace, checksum, R0, 0);

  p.MovImm(R1, ifindex);
  p.MovImm(R2, BPF_F_INGRESS);
  p.Call(BPF_FUNC_redirect);
  p.Exit();
}

void Build(Program& p, int map_fd, int ifindex, int l3) {
  const int v4 = p.NewLabel(), pass = p.NewLabel();
  p.Mov(R6, R1);
  LoadHeaders(p, l3, 40, pass);
  p.LoadMem(BPF_B, R0, FP, kHeaders);
  p.Jump(BPF_JEQ, R0, 0x45, v4);  // IPv4 without options
  p.Alu32(BPF_RSH, R0, 4);
  p.Jump(BPF_JNE, R0, 6, pass);

  // IPv6 with TCP right after the fixed header.
  LoadHeaders(p, l3, 60, pass);
  p.LoadMem(BPF_B, R0, FP, static_cast<int16_t>(kHeaders + 6));
  p.Jump(BPF_JNE, R0, kProtoTCP, pass);
  TurnFamily(p, map_fd, ifindex, l3, true, pass);

  // IPv4 TCP, not a fragment (the flag and offset bits, read as the
  // little-endian half-word they are in memory).
  p.Bind(v4);
  p.LoadMem(BPF_B, R0, FP, static_cast<int16_t>(kHeaders + 9));
  p.Jump(BPF_JNE, R0, kProtoTCP, pass);
  p.LoadMem(BPF_H, R0, FP, static_cast<int16_t>(kHeaders + 6));
  p.Alu32(BPF_AND, R0, 0xff3f);
  p.Jump(BPF_JNE, R0, 0, pass);
  TurnFamily(p, map_fd, ifindex, l3, false, pass);

  p.Bind(pass);
  p.MovImm(R0, kTcActOk);
  p.Exit();
}

}  // namespace

TurnAroundKey MakeTurnAroundKey(const FlowKey& flow) {
  TurnAroundKey key;
  key.family = flow.v6 ? 6 : 4;
  Fill(key.headers, flow);
  return key;
}

TurnAroundValue MakeTurnAroundValue(const FlowKey& rewritten) {
  TurnAroundValue value;
  Fill(value.headers, rewritten);
  return value;
}

Result<std::unique_ptr<TurnAround>> TurnAround::Create(int ifindex, int l3_offset) {
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_HASH;
  attr.key_size = sizeof(TurnAroundKey);
  attr.value_size = sizeof(TurnAroundValue);
  attr.max_entries = kMaxEntries;
  // Entries are made on accepts, not per packet: no memory held up front.
  attr.map_flags = BPF_F_NO_PREALLOC;
  std::strncpy(attr.map_name, "tun_turn", sizeof(attr.map_name) - 1);
  const int map_fd = bpf::Call(BPF_MAP_CREATE, attr);
  if (map_fd < 0) return Error::New(std::string("create turn-around map: ") + std::strerror(errno));
  Program program;
  Build(program, map_fd, ifindex, l3_offset);
  auto prog = bpf::LoadProgram(BPF_PROG_TYPE_SCHED_CLS, program.Finish(), "tun_turn");
  if (!prog) {
    ::close(map_fd);
    return prog.error();
  }
  return std::unique_ptr<TurnAround>(new TurnAround(ifindex, map_fd, *prog));
}

TurnAround::~TurnAround() {
  Detach();
  ::close(prog_fd_);
  ::close(map_fd_);
}

Error TurnAround::Attach() {
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<uint32_t>(prog_fd_);
  attr.link_create.target_ifindex = static_cast<uint32_t>(ifindex_);
  attr.link_create.attach_type = kTcxEgress;
  const int fd = bpf::Call(BPF_LINK_CREATE, attr);
  if (fd >= 0) {
    link_fd_ = fd;
    return {};
  }
  const std::string tcx = std::strerror(errno);
  Error err = AttachClsact();
  if (!err) return {};
  return Error::New("attach turn-around program to the device's egress: " + tcx + "; clsact: " + err.Text());
}

namespace {

// A traffic-control request on the device, its header filled.
tcmsg* TurnAroundTcHeader(corvane::platform::RtnetlinkRequest& request, int ifindex, uint32_t parent) {
  auto* tc = request.Header<tcmsg>();
  tc->tcm_family = AF_UNSPEC;
  tc->tcm_ifindex = ifindex;
  tc->tcm_parent = parent;
  return tc;
}

Error ClsactQdisc(int ifindex, bool add) {
  corvane::platform::RtnetlinkRequest request(add ? RTM_NEWQDISC : RTM_DELQDISC, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  TurnAroundTcHeader(request, ifindex, TC_H_CLSACT)->tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
  request.Str(TCA_KIND, "clsact");
  return request.Exchange();
}

Error ClsactFilter(int ifindex, int prog_fd, bool add) {
  corvane::platform::RtnetlinkRequest request(add ? RTM_NEWTFILTER : RTM_DELTFILTER, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  tcmsg* tc = TurnAroundTcHeader(request, ifindex, TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS));
  tc->tcm_handle = kClsactHandle;
  tc->tcm_info = TC_H_MAKE(kClsactPriority << 16, htons(ETH_P_ALL));
  request.Str(TCA_KIND, "bpf");
  if (add) {
    nlattr* options = request.BeginNested(TCA_OPTIONS);
    request.U32(TCA_BPF_FD, static_cast<uint32_t>(prog_fd));
    request.Str(TCA_BPF_NAME, "tun_turn");
    // The program's return value is the verdict (pass or redirect).
    request.U32(TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
    request.EndNested(options);
  }
  return request.Exchange();
}

}  // namespace

Error TurnAround::AttachClsact() {
  if (Error err = ClsactQdisc(ifindex_, true)) {
    // A clsact already there is used as it is, and left there.
    if (err.Text().find(std::strerror(EEXIST)) == std::string::npos) return Wrap("add clsact", err);
  } else {
    clsact_qdisc_ = true;
  }
  if (Error err = ClsactFilter(ifindex_, prog_fd_, true)) {
    if (clsact_qdisc_) (void)ClsactQdisc(ifindex_, false);
    clsact_qdisc_ = false;
    return Wrap("add egress filter", err);
  }
  clsact_filter_ = true;
  return {};
}

void TurnAround::Detach() {
  if (link_fd_ >= 0) ::close(link_fd_);
  link_fd_ = -1;
  // The device may be gone already, and its hooks with it.
  if (clsact_qdisc_)
    (void)ClsactQdisc(ifindex_, false);  // takes the filter with it
  else if (clsact_filter_)
    (void)ClsactFilter(ifindex_, prog_fd_, false);
  clsact_filter_ = clsact_qdisc_ = false;
}

bool TurnAround::Add(const FlowKey& client_to_server, const FlowKey& inner) {
  auto put = [this](const FlowKey& from, const FlowKey& to) {
    const TurnAroundKey key = MakeTurnAroundKey(from);
    const TurnAroundValue value = MakeTurnAroundValue(to);
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(map_fd_);
    attr.key = reinterpret_cast<uint64_t>(&key);
    attr.value = reinterpret_cast<uint64_t>(&value);
    attr.flags = BPF_ANY;
    return bpf::Call(BPF_MAP_UPDATE_ELEM, attr) == 0;
  };
  if (!put(client_to_server, inner)) return false;
  if (put(Reversed(inner), Reversed(client_to_server))) return true;
  Remove(client_to_server, inner);
  return false;
}

void TurnAround::Remove(const FlowKey& client_to_server, const FlowKey& inner) {
  for (const FlowKey& from : {client_to_server, Reversed(inner)}) {
    const TurnAroundKey key = MakeTurnAroundKey(from);
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(map_fd_);
    attr.key = reinterpret_cast<uint64_t>(&key);
    (void)bpf::Call(BPF_MAP_DELETE_ELEM, attr);  // absent when the add failed halfway
  }
}

size_t TurnAround::Entries() const {
  size_t n = 0;
  TurnAroundKey key, next;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(map_fd_);
  attr.key = 0;  // the first key
  attr.next_key = reinterpret_cast<uint64_t>(&next);
  while (bpf::Call(BPF_MAP_GET_NEXT_KEY, attr) == 0) {
    ++n;
    key = next;
    attr.key = reinterpret_cast<uint64_t>(&key);
  }
  return n;
}

}  // namespace quorlane::tun
