// Two minisign key pairs made by the minisign program at test time, and
// signatures it makes with them.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tamrik::testing {

// A file that cannot be opened gives "", not an error.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // a caller starts another program on the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string Base64Of(const std::string& text) {
  // Base64 gives 4 characters for 3 bytes, rounded up, and EVP_EncodeBlock adds a NUL. For 4 bytes
  // that is 4 * 2 + 1 = 9; the resize to the returned 8 drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class MinisignKeys {
 public:
  MinisignKeys() {
    char pattern[] = "/tmp/tamrik-minisign-XXXXXX";
    dir_ = mkdtemp(pattern);
    for (int i = 0; i < 2; ++i) {
      // -W makes a key without a password, so neither this call nor a later signing stops at a
      // prompt.
      const std::string cmd = "minisign -G -W -p " + Pub(i) + " -s " + Sec(i) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    }
  }
  ~MinisignKeys() { std::filesystem::remove_all(dir_); }

  std::string PublicKeyFile(int i) const { return ReadFileText(Pub(i)); }

  // The signature file minisign writes for `data` with key `i`.
  std::string Sign(int i, const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    const std::string file = dir_ + "/data";
    WriteFileText(file, data);
    // Removes the signature of an earlier call, so the file read at the end belongs to this data.
    std::filesystem::remove(file + ".minisig");
    // The trusted comment is put between single quotes for the shell, so it must not contain one
    // itself. -l selects the legacy signature format.
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + Sec(i) + " -m " + file +
                            " -t '" + trusted_comment + "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return ReadFileText(file + ".minisig");
  }

 private:
  std::string Pub(int i) const { return dir_ + "/key" + std::to_string(i) + ".pub"; }
  std::string Sec(int i) const { return dir_ + "/key" + std::to_string(i) + ".sec"; }
  std::string dir_;
};

}  // namespace tamrik::testing
