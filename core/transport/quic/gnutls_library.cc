// The GnuTLS functions the QUIC layer calls, forwarded into the library,
// which is opened on the first call (gnutls_library.h). Each forwarder is
// declared by GnuTLS's own headers, so the compiler checks it against the
// library's interface.
#include "core/transport/quic/gnutls_library.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shared_library.h"

// Every function this program takes from GnuTLS: X(return type, name,
// (parameters), (arguments)). A call to one missing here fails the link.
#define QUIC_GNUTLS_FUNCTIONS(X) \
  X(int, gnutls_aead_cipher_decrypt, (gnutls_aead_cipher_hd_t handle, const void* nonce, size_t nonce_len, const void* auth, size_t auth_len, size_t tag_size, const void* ctext, size_t ctext_len, void* ptext, size_t* ptext_len), (handle, nonce, nonce_len, auth, auth_len, tag_size, ctext, ctext_len, ptext, ptext_len)) \
  X(void, gnutls_aead_cipher_deinit, (gnutls_aead_cipher_hd_t handle), (handle)) \
  X(int, gnutls_aead_cipher_encrypt, (gnutls_aead_cipher_hd_t handle, const void* nonce, size_t nonce_len, const void* auth, size_t auth_len, size_t tag_size, const void* ptext, size_t ptext_len, void* ctext, size_t* ctext_len), (handle, nonce, nonce_len, auth, auth_len, tag_size, ptext, ptext_len, ctext, ctext_len)) \
  X(int, gnutls_aead_cipher_init, (gnutls_aead_cipher_hd_t* handle, gnutls_cipher_algorithm_t cipher, const gnutls_datum_t* key), (handle, cipher, key)) \
  X(const char*, gnutls_alert_get_name, (gnutls_alert_description_t alert), (alert)) \
  X(int, gnutls_alert_send_appropriate, (gnutls_session_t session, int err), (session, err)) \
  X(void, gnutls_alert_set_read_function, (gnutls_session_t session, gnutls_alert_read_func func), (session, func)) \
  X(int, gnutls_alpn_get_selected_protocol, (gnutls_session_t session, gnutls_datum_t* protocol), (session, protocol)) \
  X(int, gnutls_alpn_set_protocols, (gnutls_session_t session, const gnutls_datum_t* protocols, unsigned protocols_size, unsigned flags), (session, protocols, protocols_size, flags)) \
  X(void, gnutls_anti_replay_enable, (gnutls_session_t session, gnutls_anti_replay_t anti_replay), (session, anti_replay)) \
  X(int, gnutls_anti_replay_init, (gnutls_anti_replay_t* anti_replay), (anti_replay)) \
  X(void, gnutls_anti_replay_set_add_function, (gnutls_anti_replay_t anti_replay, gnutls_db_add_func add_func), (anti_replay, add_func)) \
  X(void, gnutls_anti_replay_set_ptr, (gnutls_anti_replay_t anti_replay, void* ptr), (anti_replay, ptr)) \
  X(int, gnutls_buffer_append_data, (gnutls_buffer_t buffer, const void* data, size_t data_size), (buffer, data, data_size)) \
  X(int, gnutls_certificate_allocate_credentials, (gnutls_certificate_credentials_t* res), (res)) \
  X(void, gnutls_certificate_free_credentials, (gnutls_certificate_credentials_t sc), (sc)) \
  X(const gnutls_datum_t*, gnutls_certificate_get_peers, (gnutls_session_t session, unsigned int* list_size), (session, list_size)) \
  X(void, gnutls_certificate_set_verify_function, (gnutls_certificate_credentials_t cred, gnutls_certificate_verify_function* func), (cred, func)) \
  X(int, gnutls_certificate_set_x509_key_file, (gnutls_certificate_credentials_t res, const char* certfile, const char* keyfile, gnutls_x509_crt_fmt_t type), (res, certfile, keyfile, type)) \
  X(int, gnutls_certificate_set_x509_key_mem, (gnutls_certificate_credentials_t res, const gnutls_datum_t* cert, const gnutls_datum_t* key, gnutls_x509_crt_fmt_t type), (res, cert, key, type)) \
  X(void, gnutls_cipher_deinit, (gnutls_cipher_hd_t handle), (handle)) \
  X(int, gnutls_cipher_encrypt2, (gnutls_cipher_hd_t handle, const void* text, size_t textlen, void* ciphertext, size_t ciphertextlen), (handle, text, textlen, ciphertext, ciphertextlen)) \
  X(gnutls_cipher_algorithm_t, gnutls_cipher_get, (gnutls_session_t session), (session)) \
  X(unsigned, gnutls_cipher_get_iv_size, (gnutls_cipher_algorithm_t algorithm), (algorithm)) \
  X(size_t, gnutls_cipher_get_key_size, (gnutls_cipher_algorithm_t algorithm), (algorithm)) \
  X(unsigned, gnutls_cipher_get_tag_size, (gnutls_cipher_algorithm_t algorithm), (algorithm)) \
  X(int, gnutls_cipher_init, (gnutls_cipher_hd_t* handle, gnutls_cipher_algorithm_t cipher, const gnutls_datum_t* key, const gnutls_datum_t* iv), (handle, cipher, key, iv)) \
  X(void, gnutls_cipher_set_iv, (gnutls_cipher_hd_t handle, void* iv, size_t ivlen), (handle, iv, ivlen)) \
  X(int, gnutls_credentials_set, (gnutls_session_t session, gnutls_credentials_type_t type, void* cred), (session, type, cred)) \
  X(void, gnutls_deinit, (gnutls_session_t session), (session)) \
  X(gnutls_cipher_algorithm_t, gnutls_early_cipher_get, (gnutls_session_t session), (session)) \
  X(gnutls_digest_algorithm_t, gnutls_early_prf_hash_get, (const gnutls_session_t session), (session)) \
  X(int, gnutls_error_is_fatal, (int error), (error)) \
  X(int, gnutls_handshake, (gnutls_session_t session), (session)) \
  X(void, gnutls_handshake_set_hook_function, (gnutls_session_t session, unsigned int htype, int when, gnutls_handshake_hook_func func), (session, htype, when, func)) \
  X(void, gnutls_handshake_set_read_function, (gnutls_session_t session, gnutls_handshake_read_func func), (session, func)) \
  X(void, gnutls_handshake_set_secret_function, (gnutls_session_t session, gnutls_handshake_secret_func func), (session, func)) \
  X(int, gnutls_handshake_write, (gnutls_session_t session, gnutls_record_encryption_level_t level, const void* data, size_t data_size), (session, level, data, data_size)) \
  X(unsigned, gnutls_hash_get_len, (gnutls_digest_algorithm_t algorithm), (algorithm)) \
  X(int, gnutls_hkdf_expand, (gnutls_mac_algorithm_t mac, const gnutls_datum_t* key, const gnutls_datum_t* info, void* output, size_t length), (mac, key, info, output, length)) \
  X(int, gnutls_hkdf_extract, (gnutls_mac_algorithm_t mac, const gnutls_datum_t* key, const gnutls_datum_t* salt, void* output), (mac, key, salt, output)) \
  X(int, gnutls_init, (gnutls_session_t* session, unsigned int flags), (session, flags)) \
  X(gnutls_digest_algorithm_t, gnutls_prf_hash_get, (const gnutls_session_t session), (session)) \
  X(int, gnutls_prf_rfc5705, (gnutls_session_t session, size_t label_size, const char* label, size_t context_size, const char* context, size_t outsize, char* out), (session, label_size, label, context_size, context, outsize, out)) \
  X(int, gnutls_priority_set_direct, (gnutls_session_t session, const char* priorities, const char** err_pos), (session, priorities, err_pos)) \
  X(int, gnutls_record_set_max_early_data_size, (gnutls_session_t session, size_t size), (session, size)) \
  X(int, gnutls_rnd, (gnutls_rnd_level_t level, void* data, size_t len), (level, data, len)) \
  X(int, gnutls_server_name_set, (gnutls_session_t session, gnutls_server_name_type_t type, const void* name, size_t name_length), (session, type, name, name_length)) \
  X(int, gnutls_session_ext_register, (gnutls_session_t session, const char* name, int type, gnutls_ext_parse_type_t parse_point, gnutls_ext_recv_func recv_func, gnutls_ext_send_func send_func, gnutls_ext_deinit_data_func deinit_func, gnutls_ext_pack_func pack_func, gnutls_ext_unpack_func unpack_func, unsigned flags), (session, name, type, parse_point, recv_func, send_func, deinit_func, pack_func, unpack_func, flags)) \
  X(int, gnutls_session_get_data2, (gnutls_session_t session, gnutls_datum_t* data), (session, data)) \
  X(unsigned, gnutls_session_get_flags, (gnutls_session_t session), (session)) \
  X(void*, gnutls_session_get_ptr, (gnutls_session_t session), (session)) \
  X(int, gnutls_session_is_resumed, (gnutls_session_t session), (session)) \
  X(int, gnutls_session_set_data, (gnutls_session_t session, const void* session_data, size_t session_data_size), (session, session_data, session_data_size)) \
  X(void, gnutls_session_set_ptr, (gnutls_session_t session, void* ptr), (session, ptr)) \
  X(int, gnutls_session_ticket_enable_server, (gnutls_session_t session, const gnutls_datum_t* key), (session, key)) \
  X(int, gnutls_session_ticket_key_generate, (gnutls_datum_t* key), (key)) \
  X(int, gnutls_session_ticket_send, (gnutls_session_t session, unsigned nr, unsigned flags), (session, nr, flags)) \
  X(const char*, gnutls_strerror, (int error), (error)) \
  X(gnutls_transport_ptr_t, gnutls_transport_get_ptr, (gnutls_session_t session), (session)) \
  X(void, gnutls_transport_set_ptr, (gnutls_session_t session, gnutls_transport_ptr_t ptr), (session, ptr))


namespace quorlane::quic {
namespace {

// Expands to one function pointer for each list entry, named like the function it holds. The :: is
// needed because the member has the same name as the global function; for gnutls_strerror the line
// becomes decltype(::gnutls_strerror)* gnutls_strerror = nullptr. Only name is used here; the
// other parameters exist because the list passes four arguments to whichever macro it is given.
#define QUIC_GNUTLS_MEMBER(ret, name, params, args) decltype(::name)* name = nullptr;
// Looks a symbol up by its spelled-out name and stores it in the member of that name. Bind stands
// left of && so that it runs even after an earlier lookup has failed; ok stays false once it has
// become false. The macro relies on variables called library, bound and ok where the list is
// expanded.
#define QUIC_GNUTLS_BIND(ret, name, params, args) ok = library.Bind(bound.name, #name) && ok;

// The addresses the forwarders call through. A table is handed out only when each pointer in it
// has been bound, so a forwarder needs no null check before its call.
struct GnutlsTable {
  // Members, lookups and forwarders all come from the same list, so a new GnuTLS function takes
  // one new X line and the three cannot drift apart.
  QUIC_GNUTLS_FUNCTIONS(QUIC_GNUTLS_MEMBER)
  // gnutls_free is a variable of the library's, which holds its free
  // function.
  gnutls_free_function* free_function = nullptr;
};

// Returns the bound table, or null with the reason in why, which may itself be null. Both statics
// are initialised once, under the language's guard for concurrent first calls, and the outcome
// stays for the life of the process: after a failure later calls do not bind again.
const GnutlsTable* OpenGnutls(std::string* why) {
  static corvane::platform::SharedLibrary library({CORVANE_GNUTLS_SONAME});
  static const GnutlsTable* table = [] {
    // Static because the lambda returns its address, which must outlive the lambda.
    static GnutlsTable bound;
    bool ok = true;
    QUIC_GNUTLS_FUNCTIONS(QUIC_GNUTLS_BIND)
    ok = library.Bind(bound.free_function, "gnutls_free") && ok;
    // All or nothing: a library that lacks even one of the symbols, for example because it is
    // older than the headers used to build, counts as not opened.
    return ok ? &bound : nullptr;
  }();
  // Asked on each failing call, not within the initialiser, so a second caller gets a reason too.
  if (!table && why) *why = library.Why();
  return table;
}

// The table for a forwarder. LoadGnutls has succeeded before any QUIC
// session exists, so a failure here is a call outside those paths.
const GnutlsTable& Gnutls() {
  // A second static in front of OpenGnutls, so later forwarder calls need little more than a check
  // that it is set. The lambda either returns a table or aborts, so the dereference below cannot
  // meet null.
  static const GnutlsTable* table = [] {
    std::string why;
    const GnutlsTable* opened = OpenGnutls(&why);
    if (!opened) {
      std::fprintf(stderr, "open %s: %s\n", CORVANE_GNUTLS_SONAME, why.c_str());
      // The forwarders share no way to report this: gnutls_deinit returns nothing and
      // gnutls_strerror returns a string, so the process stops after printing the reason.
      std::abort();
    }
    return opened;
  }();
  return *table;
}

// free_function points at the library's gnutls_free variable, not at a function, so it is
// dereferenced at each call to read the function stored there. The program's own gnutls_free
// variable, defined at the end, starts out as this forwarder, so code that releases GnuTLS memory
// through it reaches the library's own free.
void ForwardFree(void* p) { (*Gnutls().free_function)(p); }

}  // namespace

// Does the opening in full, binding included, so an empty Error means the forwarders can be
// called. Later calls cost little, because OpenGnutls keeps its outcome.
Error LoadGnutls() {
  std::string why;
  if (!OpenGnutls(&why)) return Error::New(std::string("open ") + CORVANE_GNUTLS_SONAME + ": " + why);
  return {};
}

}  // namespace quorlane::quic

// params and args carry their own parentheses, so name params forms a definition and name args a
// call. The entry for gnutls_strerror defines gnutls_strerror(int error) with the body return
// quorlane::quic::Gnutls().gnutls_strerror(error). The same return serves void entries, since C++
// lets a void function return a void expression.
#define QUIC_GNUTLS_FORWARD(ret, name, params, args) \
  extern "C" ret name params { return quorlane::quic::Gnutls().name args; }
// Expanded at global scope, with C linkage, so that these definitions carry the very symbols
// GnuTLS's headers declare and calls from the program are resolved here.
QUIC_GNUTLS_FUNCTIONS(QUIC_GNUTLS_FORWARD)

gnutls_free_function gnutls_free = quorlane::quic::ForwardFree;
