/*
 * Wraps one ldns record that the Record object owns, and converts it from and to text and wire
 * form. The parsers hand a new library record to a Record on success and free what was made on
 * failure; the writers copy the library's buffer and free it.
 */
#include "core/dnsmsg/record.h"

#include "core/dnsmsg/ldns.h"

#include <cstdlib>
#include <utility>

namespace quorlane::dnsmsg {

Record::Record(const Record& other) : rr_(other.rr_ ? ldns_rr_clone(other.rr_) : nullptr) {}

Record& Record::operator=(const Record& other) {
  if (this != &other) {
    // Cloning first and swapping after leaves the old record to the destructor of `copy`.
    Record copy(other);
    std::swap(rr_, copy.rr_);
  }
  return *this;
}

Record::~Record() {
  if (rr_) ldns_rr_free(rr_);
}

Result<Record> Record::ParseZoneLine(std::string_view line) {
  std::string text(line);  // the parser wants a terminated string
  ldns_rdf* origin = ldns_dname_new_frm_str(".");
  if (!origin) return Error::New("dns: out of memory");
  ldns_rr* rr = nullptr;
  ldns_status status = ldns_rr_new_frm_str(&rr, text.c_str(), 3600, origin, nullptr);
  // The origin serves the parse alone and is freed before the status is looked at, so no return
  // path leaks it.
  ldns_rdf_deep_free(origin);
  if (status != LDNS_STATUS_OK) {
    if (rr) ldns_rr_free(rr);
    return Error::New(std::string("dns: ") + ldns_get_errorstr_by_id(status));
  }
  // A parse can succeed without yielding a record, which is reported as an error here.
  if (!rr) return Error::New("dns: no record");
  return Record(rr);
}

Result<Record> Record::Unpack(std::span<const uint8_t> wire) {
  ldns_rr* rr = nullptr;
  size_t pos = 0;
  ldns_status status = ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, LDNS_SECTION_ANSWER);
  if (status != LDNS_STATUS_OK || !rr) {
    if (rr) ldns_rr_free(rr);
    return Error::New(std::string("dns: ") + ldns_get_errorstr_by_id(status));
  }
  return Record(rr);
}

std::string Record::ZoneLine() const {
  // An empty record gives an empty line, whereas Pack reports it as an error.
  if (!rr_) return "";
  char* text = ldns_rr2str(rr_);
  if (!text) return "";
  std::string out(text);
  std::free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<std::vector<uint8_t>> Record::Pack() const {
  if (!rr_) return Error::New("dns: empty record");
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status status = ldns_rr2wire(&wire, rr_, LDNS_SECTION_ANSWER, &size);
  if (status != LDNS_STATUS_OK || !wire) {
    std::free(wire);
    return Error::New(std::string("dns: ") + ldns_get_errorstr_by_id(status));
  }
  std::vector<uint8_t> out(wire, wire + size);
  // ldns allocates the buffer with malloc, so it is released with free once copied.
  std::free(wire);
  return out;
}

uint16_t Record::Type() const { return rr_ ? static_cast<uint16_t>(ldns_rr_get_type(rr_)) : 0; }

}  // namespace quorlane::dnsmsg
