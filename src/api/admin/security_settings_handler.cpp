/*
 * Reads and changes the live security settings and publishes the minimum password length. An
 * update maps the body's keys to the exact member names, applies them to a copy of the live
 * record, validates the copy, saves it and then swaps it in. Get and Update answer through the
 * same writer, so both show the current record beside the defaults.
 */
#include "api/admin/security_settings_handler.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "lib/json/record.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct PasswordPolicyAnswer {
  int64_t min_length = 0;
};
BOOST_DESCRIBE_STRUCT(PasswordPolicyAnswer, (), (min_length))

struct SecuritySettingsAnswer {
  security::Settings settings;
  security::Settings defaults;
};
BOOST_DESCRIBE_STRUCT(SecuritySettingsAnswer, (), (settings, defaults))

// The body's settings keys under their exact names, matched the way every
// request body is (exact key first, else ignoring ASCII case); other keys are
// dropped.
json::Object CanonicalKeys(const wire::BodyFields& body) {
  json::Object out;
  using Members =
      boost::describe::describe_members<security::Settings, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    // With the body {"Login_Rate_Limit":50,"bogus":1} the result is {"login_rate_limit":50}. The
    // list of names comes from the struct's description, so a newly described public member is
    // accepted without a change here.
    if (const json::Value* v = body.Find(member.name)) out[member.name] = *v;
  });
  return out;
}

}  // namespace

SecuritySettingsHandler::SecuritySettingsHandler(Deps deps) : d_(std::move(deps)) {}

Status SecuritySettingsHandler::PasswordPolicy(http::Request&, http::ResponseWriter& w) {
  return wire::Reply(w, 200, PasswordPolicyAnswer{d_.store.Get()->password_min_length});
}

Status SecuritySettingsHandler::WriteSettings(http::ResponseWriter& w,
                                              const security::Settings& current) {
  return wire::Reply(w, 200, SecuritySettingsAnswer{current, d_.defaults});
}

Status SecuritySettingsHandler::Get(http::Request&, http::ResponseWriter& w) {
  return WriteSettings(w, *d_.store.Get());
}

Status SecuritySettingsHandler::Update(http::Request& req, http::ResponseWriter& w) {
  // The body is read before the lock, so a slow client holds up nobody.
  size_t cap = security::BodyCap(req, &d_.store);
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, cap));
  json::Object changes = CanonicalKeys(body);

  std::lock_guard<std::mutex> lock(update_mu_);
  // Copied under the lock, so it includes the update that finished just before; keys absent from
  // the body keep these values.
  security::Settings next = *d_.store.Get();
  // A failure may leave next half filled, which does no harm as it is a local copy that is
  // dropped.
  if (!security::ReadJSON(changes, &next).ok()) return wire::InvalidBody();
  if (Status st = next.Validate(); !st.ok()) return wire::Fail(wire::kInvalidField, st);
  // The whole record is saved, not just the changed keys.
  if (Status st = d_.repo.Set(req.ctx, json::Write(next)); !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  d_.store.Set(next);
  return WriteSettings(w, next);
}

}  // namespace oxvane::handlers
