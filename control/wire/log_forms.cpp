/*
 * Both overloads go through one template that picks the single-line or multi-line printer, so the
 * two records cannot drift apart in form.
 */
#include "control/wire/log_forms.hpp"

#include "proto/diag.hpp"

namespace quorvel::wire {

namespace {

template <class T>
std::string form(const T& value, bool alternate) {
  return alternate ? proto::diag_text_multi_line(value) : proto::diag_text(value);
}

}  // namespace

std::string log_form(const mesh::rules::Approval& approval, bool alternate) { return form(approval, alternate); }

std::string log_form(const proto::dns::OldDomain& old_domain, bool alternate) { return form(old_domain, alternate); }

}  // namespace quorvel::wire
