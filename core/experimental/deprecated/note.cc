/*
 * Turns a deprecation note into message text and judges how near its removal is. Localized texts
 * fill a format by position, chosen by whether the note has a link; the English text with the link
 * is joined directly. The removal check compares minor version numbers and can end the process.
 */
#include "core/experimental/deprecated/note.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "core/common/badversion/semver.h"
#include "core/common/badversion/version.h"
#include "core/constant/version.h"

namespace quorlane::deprecated {
namespace {

// Replaces each "%s" of `format`, in order, with the next argument. The
// arguments are copied as they are, never read as formats themselves.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  while (true) {
    // Searches only the unread rest of the format, so a "%s" inside an argument stays text.
    // Surplus placeholders also stay, and surplus arguments are dropped.
    auto at = format.find("%s");
    if (at == std::string_view::npos || next == args.end()) break;
    out.append(format.substr(0, at));
    out.append(*next++);
    format.remove_prefix(at + 2);
  }
  out.append(format);
  return out;
}

}  // namespace

std::string Note::Message() const { return MessageIn(locale::Current()); }

std::string Note::MessageIn(const locale::Locale& locale) const {
  const std::string& format = migration_link.empty() ? locale.deprecated_message_no_link : locale.deprecated_message;
  return Fill(format, {description, deprecated_version, scheduled_version});
}

std::string Note::MessageWithLink() const {
  std::string out = description + " is deprecated in quorlane " + deprecated_version +
                    " and will be removed in quorlane " + scheduled_version;
  if (migration_link.empty()) return out + ".";
  return out + ", checkout documentation for migration: " + migration_link;
}

bool Note::Impending() const { return ImpendingFor(constant::CoreVersion); }

bool Note::ImpendingFor(std::string_view running_version) const {
  if (scheduled_version.empty()) return false;
  if (!badversion::IsValidSemver("v" + std::string(running_version))) return false;
  auto running = badversion::Parse(running_version);
  auto scheduled = badversion::Parse(scheduled_version);
  // Only the minor numbers count.
  int64_t ahead = scheduled.minor - running.minor;
  // For a removal in 1.14.0, a released 1.15.0 gives -1 and aborts, while a 1.15.0 pre-release
  // passes and returns true.
  if (running.pre_release_name.empty() && ahead < 0) {
    std::fprintf(stderr, "invalid deprecated note: %s\n", name.c_str());
    std::abort();
  }
  // For a removal in 1.14.0, 1.12.0 gives 2 and false, 1.13.0 gives 1 and true.
  return ahead <= 1;
}

}  // namespace quorlane::deprecated
