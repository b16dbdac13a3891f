#pragma once
// Network failures as one sentence a person can act on: which host, what went wrong, what to do.
#include <string>

#include "platform/http_client.h"

namespace kavro {

// The response's failure in the UI language; its own text when it carries no known failure.
std::string FailureText(const THttpResponse& response);

}  // namespace kavro
