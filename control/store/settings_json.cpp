/*
 * Converts the e-mail and website settings between their structs and compact JSON text. Both
 * readers parse first, then pick out members through json::Object, and stop at the first failure.
 * A reader and its writer must agree on member names and on which may be null, or stored settings
 * stop reading.
 */
#include "control/store/settings_json.hpp"

#include "base/strict_json.hpp"

namespace quorvel::store {

namespace {

using json::Json;

Result<Smtp> smtp_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct Smtp"));
  Smtp s;
  s.host = QV_TRY(o.text("host"));
  // The limit given to unsigned_int makes the narrowing cast lossless.
  s.port = static_cast<std::uint16_t>(QV_TRY(o.unsigned_int("port", 65535)));
  s.user = QV_TRY(o.text("user"));
  s.password = QV_TRY(o.text("password"));
  s.from = QV_TRY(o.text("from"));
  return s;
}

// One item that is not text fails the whole list; an empty array is a valid, empty list.
Result<std::vector<std::string>> texts_from(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& item : value) out.push_back(QV_TRY(json::as_text(item)));
  return out;
}

}  // namespace

Result<EmailConfig> email_config_from_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  // QV_TRY returns from the enclosing function, here the lambda, so every failure in reading
  // members arrives at the one place below that passes it through json::at_end. Errors of
  // json::parse leave earlier, without that step.
  auto read = [&]() -> Result<EmailConfig> {
    const auto o = QV_TRY(json::Object::of(value, "struct EmailConfig"));
    EmailConfig c;
    // A missing "smtp" and a null one both mean none, whereas "allow" and "open" must be present.
    if (const Json* smtp = o.find("smtp"); smtp && !smtp->is_null()) c.smtp = QV_TRY(smtp_from(*smtp));
    c.allow = QV_TRY(texts_from(*QV_TRY(o.require("allow"))));
    c.open = QV_TRY(o.boolean("open"));
    return c;
  };
  auto r = read();
  if (!r) return fail(json::at_end(std::move(r).error(), text));
  return r;
}

std::string email_config_to_json(const EmailConfig& c) {
  Json out = Json::object();
  if (c.smtp) {
    Json smtp = Json::object();
    smtp["host"] = c.smtp->host;
    smtp["port"] = c.smtp->port;
    smtp["user"] = c.smtp->user;
    smtp["password"] = c.smtp->password;
    smtp["from"] = c.smtp->from;
    out["smtp"] = std::move(smtp);
  } else {
    out["smtp"] = nullptr;
  }
  out["allow"] = c.allow;
  out["open"] = c.open;
  return json::compact(out);
}

Result<Website> website_from_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  auto read = [&]() -> Result<Website> {
    const auto o = QV_TRY(json::Object::of(value, "struct Website"));
    Website w;
    w.address = QV_TRY(o.text("address"));
    w.key = QV_TRY(o.text("key"));
    return w;
  };
  auto r = read();
  if (!r) return fail(json::at_end(std::move(r).error(), text));
  return r;
}

std::string website_to_json(const Website& w) {
  Json out = Json::object();
  out["address"] = w.address;
  out["key"] = w.key;
  return json::compact(out);
}

}  // namespace quorvel::store
