#pragma once
// The staged secrets as the troubleshooting report hides them: every text it takes from
// another program is shown as "<redacted>" when it holds one of them in any form a
// gateway or the provider may send or log it.

#include <string>
#include <string_view>

#include "zq-common/redaction.hpp"
#include "zq-local-api/service.hpp"

namespace zq::api {

// Read once per report, with the matcher built. Each staged value (found as it stands,
// JSON-escaped, percent-encoded and in Base64), and each e-mail gateway's secrets in the
// "AUTH PLAIN" line of each of its login names. A secrets file that is missing or cannot
// be read adds nothing; the staged draft only adds the login names.
common::SecretSet read_staged_secret_forms(const LocalApiService& service);

// Both rules on a text the report shows: secret-like words, and the staged secrets.
std::string redact_report_text(std::string_view text, const common::SecretSet& staged);

}  // namespace zq::api
